// Every call handed on to the target.
#include "platform/env_wrapper.h"

namespace tambix {

// Passes each call straight to the object behind target_, with the arguments unchanged, and
// returns that object's answer as it came. No state is kept between calls and no error is handled
// here, so a DosCode reaches the caller just as the target gave it. target_ is used without a null
// check and must be set before the first call. Going through CurrentEnv() instead would lead back
// here whenever this object is the installed one.
DosCode EnvWrapper::OpenShared(const std::string& name, int* handle) {
  return target_->OpenShared(name, handle);
}
DosCode EnvWrapper::OpenReadOnly(const std::string& name, int* handle) {
  return target_->OpenReadOnly(name, handle);
}
DosCode EnvWrapper::Create(const std::string& name, int* handle) {
  return target_->Create(name, handle);
}
// The target fills the caller's buffer directly, with no copy in between, so the buffer must have
// room for count bytes.
DosCode EnvWrapper::ReadAt(int handle, int64_t position, void* buffer, uint32_t count) {
  return target_->ReadAt(handle, position, buffer, count);
}
DosCode EnvWrapper::WriteAt(int handle, int64_t position, const void* buffer, uint32_t count) {
  return target_->WriteAt(handle, position, buffer, count);
}
DosCode EnvWrapper::FileSize(int handle, int64_t* size) { return target_->FileSize(handle, size); }
DosCode EnvWrapper::Commit(int handle) { return target_->Commit(handle); }
// Handle numbers are not translated: both the old and the new one belong to the target and mean
// nothing to another backend.
DosCode EnvWrapper::Duplicate(int handle, int* duplicate) {
  return target_->Duplicate(handle, duplicate);
}
DosCode EnvWrapper::Close(int handle) { return target_->Close(handle); }
DosCode EnvWrapper::GetFileTime(int handle, uint32_t* packed) {
  return target_->GetFileTime(handle, packed);
}
DosCode EnvWrapper::SetFileTime(int handle, uint32_t packed) {
  return target_->SetFileTime(handle, packed);
}
DosCode EnvWrapper::FindFirst(const std::string& name, uint8_t attributes, FindResult* found) {
  return target_->FindFirst(name, attributes, found);
}
DosCode EnvWrapper::Rename(const std::string& from, const std::string& to) {
  return target_->Rename(from, to);
}
DosCode EnvWrapper::Remove(const std::string& name) { return target_->Remove(name); }
// One call serves both directions: lock true takes the region, false releases it.
DosCode EnvWrapper::LockRegion(int handle, bool lock, int64_t offset, int64_t length) {
  return target_->LockRegion(handle, lock, offset, length);
}

std::optional<std::string> EnvWrapper::GetEnvironment(const std::string& name) {
  return target_->GetEnvironment(name);
}
DosVersionNumber EnvWrapper::DosVersion() { return target_->DosVersion(); }

// Clock readings are not cached, so two calls in a row may give different times.
BiosTime EnvWrapper::ReadBiosTime() { return target_->ReadBiosTime(); }
DosTime EnvWrapper::GetDosTime() { return target_->GetDosTime(); }
uint32_t EnvWrapper::ReadTickCounter() { return target_->ReadTickCounter(); }
DosDate EnvWrapper::GetDosDate() { return target_->GetDosDate(); }
void EnvWrapper::SetDosDate(const DosDate& date) { target_->SetDosDate(date); }

bool EnvWrapper::ProbeDesqview() { return target_->ProbeDesqview(); }
bool EnvWrapper::ProbeWindowsEnhanced() { return target_->ProbeWindowsEnhanced(); }
bool EnvWrapper::ProbeWindowsStandard() { return target_->ProbeWindowsStandard(); }
bool EnvWrapper::ProbeDoubleDos() { return target_->ProbeDoubleDos(); }
void EnvWrapper::DesqviewRelease() { target_->DesqviewRelease(); }
void EnvWrapper::DoubleDosRelease() { target_->DoubleDosRelease(); }
uint8_t EnvWrapper::MultiplexRelease() { return target_->MultiplexRelease(); }
void EnvWrapper::DosIdle() { target_->DosIdle(); }

HeapReport EnvWrapper::Heap() { return target_->Heap(); }

bool EnvWrapper::StdoutIsTerminal() { return target_->StdoutIsTerminal(); }
// The view is passed on uncopied, and the console's Send clears the string behind it right after
// the call, so the target must not keep it.
void EnvWrapper::WriteStdout(std::string_view bytes) { target_->WriteStdout(bytes); }
void EnvWrapper::WriteStderr(std::string_view bytes) { target_->WriteStderr(bytes); }

}  // namespace tambix
