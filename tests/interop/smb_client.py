"""An SMB client on impacket that takes byte-range locks by building the requests itself:
SMB2 LOCK for SMB2/3 (impacket's smb3structs), LOCKING_ANDX for the NT LM 0.12 dialect.

Every call returns "ok" or the NT status name the server answered (STATUS_LOCK_NOT_GRANTED,
STATUS_FILE_LOCK_CONFLICT, ...)."""
import os

from impacket import nt_errors, smb, smb3, smb3structs
from impacket.smbconnection import SMBConnection, SessionError
from impacket.structure import Structure

import servers

DIALECTS = {"SMB3": smb3structs.SMB2_DIALECT_30, "SMB1": smb.SMB_DIALECT}

# The oplock level the server granted to the latest SMB2 create of this process.
_granted = {"level": None}


class _RecordingCreateResponse(smb3structs.SMB2Create_Response):
    def __init__(self, data=None, alignment=0):
        smb3structs.SMB2Create_Response.__init__(self, data, alignment)
        if data is not None:
            _granted["level"] = self["OplockLevel"]


smb3.SMB2Create_Response = _RecordingCreateResponse

OPLOCK_NAMES = {0x00: "none", 0x01: "level II", 0x08: "exclusive", 0x09: "batch", 0xFF: "lease"}


class _LockingAndXParameters(smb.SMBAndXCommand_Parameters):
    structure = (
        ("Fid", "<H"),
        ("TypeOfLock", "B=0"),
        ("NewOplockLevel", "B=0"),
        ("Timeout", "<L=0"),
        ("NumberOfUnlocks", "<H=0"),
        ("NumberOfLocks", "<H=0"),
    )


class _LockingAndXRange(Structure):
    structure = (("Pid", "<H"), ("Offset", "<L"), ("Length", "<L"))


_ERRORS = (SessionError, smb.SessionError, smb3.SessionError)


def _lease_request():
    """The create context asking for a lease with read, write and handle caching (RqLs)."""
    request = smb3structs.SMB2_CREATE_REQUEST_LEASE()
    request["LeaseKey"] = os.urandom(16)
    request["LeaseState"] = (smb3structs.SMB2_LEASE_READ_CACHING |
                             smb3structs.SMB2_LEASE_WRITE_CACHING |
                             smb3structs.SMB2_LEASE_HANDLE_CACHING)
    request["LeaseFlags"] = 0
    request["LeaseDuration"] = 0
    data = request.getData()
    context = smb3structs.SMB2CreateContext()
    context["Next"] = 0
    context["NameOffset"] = 16  # right after the context's own header
    context["NameLength"] = 4
    context["DataOffset"] = 24  # the name, padded to 8 bytes
    context["DataLength"] = len(data)
    context["Buffer"] = b"RqLs" + b"\0" * 4 + data
    return context


def status_name(error):
    code = None
    if hasattr(error, "get_error_code"):
        code = error.get_error_code()
    elif hasattr(error, "getErrorCode"):
        code = error.getErrorCode()
    if not isinstance(code, int):
        return str(error)
    return nt_errors.ERROR_MESSAGES.get(code, ("0x%08x" % code,))[0]


class Client:
    def __init__(self, port, share, dialect):
        self.dialect = dialect
        self.conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port,
                                  preferredDialect=DIALECTS[dialect], timeout=60)
        self.conn.login(servers.USER, servers.PASSWORD)
        self.tid = self.conn.connectTree(share)
        self.fid = None

    def open(self, name, batch_oplock=False, lease=False):
        """Opens for reading and writing, sharing read and write; returns the oplock granted
        ("lease" when the server granted a lease: smbstatus -L shows which). lease: SMB2/3 only,
        asks for a read, write and handle caching lease."""
        access = smb3structs.FILE_READ_DATA | smb3structs.FILE_WRITE_DATA
        share = smb3structs.FILE_SHARE_READ | smb3structs.FILE_SHARE_WRITE
        if self.dialect == "SMB1":
            # NT_CREATE_ANDX as impacket builds it, but asking for a batch oplock only when told.
            s = self.conn.getSMBServer()
            unicode_names = s._SMB__flags2 & smb.SMB.FLAGS2_UNICODE
            encoded = name.encode("utf-16le") if unicode_names else name
            command = smb.SMBCommand(smb.SMB.SMB_COM_NT_CREATE_ANDX)
            command["Parameters"] = smb.SMBNtCreateAndX_Parameters()
            command["Data"] = smb.SMBNtCreateAndX_Data(flags=s._SMB__flags2)
            command["Parameters"]["FileNameLength"] = len(encoded)
            command["Parameters"]["CreateFlags"] = 0x16 if batch_oplock else 0x10
            command["Parameters"]["AccessMask"] = 0x2019F
            command["Parameters"]["CreateOptions"] = 0x40
            command["Parameters"]["ShareAccess"] = share
            command["Parameters"]["Disposition"] = smb3structs.FILE_OPEN
            command["Data"]["FileName"] = encoded
            if unicode_names:
                command["Data"]["Pad"] = 0
            self.fid = s.nt_create_andx(self.tid, name, cmd=command)
            return "asked" if batch_oplock else "none"
        _granted["level"] = None
        s = self.conn.getSMBServer()
        level = smb3structs.SMB2_OPLOCK_LEVEL_BATCH if batch_oplock else smb3structs.SMB2_OPLOCK_LEVEL_NONE
        contexts = None
        if lease:
            level, contexts = smb3structs.SMB2_OPLOCK_LEVEL_LEASE, [_lease_request()]
        self.fid = s.create(self.tid, name, access, share, smb3structs.FILE_NON_DIRECTORY_FILE,
                            smb3structs.FILE_OPEN, 0, oplockLevel=level, createContexts=contexts)
        return OPLOCK_NAMES.get(_granted["level"], str(_granted["level"]))

    def lock(self, offset, length, shared=False, wait=False, unlock=False):
        try:
            if self.dialect == "SMB1":
                self._lock_smb1(offset, length, shared, wait, unlock)
            else:
                self._lock_smb2(offset, length, shared, wait, unlock)
            return "ok"
        except _ERRORS as e:
            return status_name(e)

    def _lock_smb2(self, offset, length, shared, wait, unlock):
        element = smb3structs.SMB2_LOCK_ELEMENT()
        element["Offset"] = offset
        element["Length"] = length
        if unlock:
            element["Flags"] = smb3structs.SMB2_LOCKFLAG_UNLOCK
        else:
            element["Flags"] = (smb3structs.SMB2_LOCKFLAG_SHARED_LOCK if shared
                                else smb3structs.SMB2_LOCKFLAG_EXCLUSIVE_LOCK)
            if not wait:
                element["Flags"] |= smb3structs.SMB2_LOCKFLAG_FAIL_IMMEDIATELY
        s = self.conn.getSMBServer()
        packet = s.SMB_PACKET()
        packet["Command"] = smb3structs.SMB2_LOCK
        packet["TreeID"] = self.tid
        request = smb3structs.SMB2Lock()
        request["FileID"] = self.fid
        request["LockCount"] = 1
        request["Locks"] = element.getData()
        packet["Data"] = request
        packet_id = s.sendSMB(packet)
        answer = s.recvSMB(packet_id)
        while wait and answer["Status"] == nt_errors.STATUS_PENDING:
            answer = s.recvSMB(packet_id)  # the interim answer of a blocking lock
        if not answer.isValidAnswer(nt_errors.STATUS_SUCCESS):
            raise SessionError(answer["Status"])

    def _lock_smb1(self, offset, length, shared, wait, unlock):
        s = self.conn.getSMBServer()
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        command = smb.SMBCommand(smb.SMB.SMB_COM_LOCKING_ANDX)
        params = _LockingAndXParameters()
        params["Fid"] = self.fid
        params["TypeOfLock"] = 0x01 if shared else 0x00
        params["Timeout"] = 0xFFFFFFFF if wait else 0
        rng = _LockingAndXRange()
        rng["Pid"] = __import__("os").getpid() & 0xFFFF
        rng["Offset"] = offset
        rng["Length"] = length
        if unlock:
            params["NumberOfUnlocks"] = 1
        else:
            params["NumberOfLocks"] = 1
        command["Parameters"] = params
        command["Data"] = rng.getData()
        packet.addCommand(command)
        s.sendSMB(packet)
        answer = s.recvSMB()
        # An oplock break from the server is a LOCKING_ANDX request too (Mid 0xFFFF): not ours.
        while answer["Mid"] == 0xFFFF:
            answer = s.recvSMB()
        answer.isValidAnswer(smb.SMB.SMB_COM_LOCKING_ANDX)  # raises the server's status

    def read(self, offset, length):
        try:
            self.conn.readFile(self.tid, self.fid, offset, length)
            return "ok"
        except _ERRORS as e:
            return status_name(e)

    def write(self, offset, data):
        try:
            self.conn.writeFile(self.tid, self.fid, data, offset)
            return "ok"
        except _ERRORS as e:
            return status_name(e)

    def close(self):
        try:
            if self.fid is not None:
                self.conn.closeFile(self.tid, self.fid)
            self.conn.logoff()
        except Exception:
            pass
        try:
            self.conn.close()
        except Exception:
            pass
