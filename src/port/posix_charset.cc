// The real backend's character sets: iconv's conversions, and the locale's character set
// looked up on its own (newlocale and nl_langinfo_l), never set for the process.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "port/posix_env.h"

namespace tambix {
namespace {

class IconvConverter : public TextConverter {
 public:
  explicit IconvConverter(iconv_t handle) : handle_(handle) {}
  ~IconvConverter() override { iconv_close(handle_); }
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;

  std::string ConvertPrefix(std::string_view text, size_t* taken) override;

 private:
  iconv_t handle_;
};

std::string IconvConverter::ConvertPrefix(std::string_view text, size_t* taken) {
  std::string converted;
  iconv(handle_, nullptr, nullptr, nullptr, nullptr);  // from the initial shift state
  char* in = const_cast<char*>(text.data());           // iconv reads the input, never writes it
  size_t in_left = text.size();
  char chunk[256];
  for (bool ended = false; !ended;) {
    char* out = chunk;
    size_t room = sizeof chunk;
    size_t result;
    if (in_left > 0) {
      result = iconv(handle_, &in, &in_left, &out, &room);
    } else {  // the whole text taken: back to the initial shift state, as the end of a text is
      result = iconv(handle_, nullptr, nullptr, &out, &room);
      ended = result != size_t(-1);
    }
    converted.append(chunk, size_t(out - chunk));
    // E2BIG: the chunk is full, and the conversion goes on. EILSEQ and EINVAL stop it before
    // the byte that begins no character of the source set, or a character the target lacks.
    if (result == size_t(-1) && errno != E2BIG) break;
  }
  *taken = text.size() - in_left;
  return converted;
}

}  // namespace

std::string PosixEnv::LocaleCharset() {
  // "" takes the locale from the environment as setlocale(LC_CTYPE, "") would, into an object
  // of its own: the process's locale, and with it every ctype call, stays as it is. A locale
  // the machine lacks is not made: "C" stands for it, as setlocale leaves it.
  locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
  if (locale == locale_t(nullptr)) locale = newlocale(LC_CTYPE_MASK, "C", locale_t(nullptr));
  if (locale == locale_t(nullptr)) return {};
  std::string charset = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  return charset;
}

std::unique_ptr<TextConverter> PosixEnv::OpenConversion(const std::string& to,
                                                        const std::string& from) {
  const iconv_t handle = iconv_open(to.c_str(), from.c_str());
  if (reinterpret_cast<intptr_t>(handle) == -1) return nullptr;
  return std::make_unique<IconvConverter>(handle);
}

}  // namespace tambix
