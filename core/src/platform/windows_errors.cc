// Windows error numbers: their kinds and the two groups the file-error mapping singles out.
#include "platform/windows_rules.h"

namespace qm::windows {

// Sorts raw Windows error numbers into the portable IoErrorKind values and answers two narrower
// questions about the same numbers. The switch is the single table: system error codes and Winsock
// codes (the 10000 range) share one number space, so one lookup serves files and sockets alike.
// io_error_from_windows wraps its result together with the number, while the disk-full and blocked
// tests compare the raw number and never consult the table. No function here keeps state or asks
// the system for its last error, so the caller must pass in the number it captured.
IoErrorKind windows_error_kind(std::int32_t code) {
  switch (code) {
    case 2:   // ERROR_FILE_NOT_FOUND
    case 3:   // ERROR_PATH_NOT_FOUND
    case 15:  // ERROR_INVALID_DRIVE
    case 53:  // ERROR_BAD_NETPATH
    case 67:  // ERROR_BAD_NET_NAME
      return IoErrorKind::NotFound;
    // Where both families have a number for one condition they share a kind: 5 from a file call
    // and 10013 from a socket call both give PermissionDenied.
    case 5:      // ERROR_ACCESS_DENIED
    case 10013:  // WSAEACCES
      return IoErrorKind::PermissionDenied;
    case 10061: return IoErrorKind::ConnectionRefused;  // WSAECONNREFUSED
    case 10054: return IoErrorKind::ConnectionReset;    // WSAECONNRESET
    case 1232:                                          // ERROR_HOST_UNREACHABLE
    case 10065:                                         // WSAEHOSTUNREACH
      return IoErrorKind::HostUnreachable;
    case 1231:   // ERROR_NETWORK_UNREACHABLE
    case 10051:  // WSAENETUNREACH
      return IoErrorKind::NetworkUnreachable;
    case 10053: return IoErrorKind::ConnectionAborted;  // WSAECONNABORTED
    case 10057: return IoErrorKind::NotConnected;       // WSAENOTCONN
    case 10048: return IoErrorKind::AddrInUse;          // WSAEADDRINUSE
    case 10049: return IoErrorKind::AddrNotAvailable;   // WSAEADDRNOTAVAIL
    case 10050: return IoErrorKind::NetworkDown;        // WSAENETDOWN
    case 109:                                           // ERROR_BROKEN_PIPE
    case 232:                                           // ERROR_NO_DATA
    case 10058:                                         // WSAESHUTDOWN
      return IoErrorKind::BrokenPipe;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
      return IoErrorKind::AlreadyExists;
    case 10035: return IoErrorKind::WouldBlock;       // WSAEWOULDBLOCK
    case 267: return IoErrorKind::NotADirectory;      // ERROR_DIRECTORY
    case 336: return IoErrorKind::IsADirectory;       // ERROR_DIRECTORY_NOT_SUPPORTED
    case 145: return IoErrorKind::DirectoryNotEmpty;  // ERROR_DIR_NOT_EMPTY
    case 19: return IoErrorKind::ReadOnlyFilesystem;  // ERROR_WRITE_PROTECT
    case 1921: return IoErrorKind::FilesystemLoop;    // ERROR_CANT_RESOLVE_FILENAME
    case 87:                                          // ERROR_INVALID_PARAMETER
    case 131:                                         // ERROR_NEGATIVE_SEEK
    case 10022:                                       // WSAEINVAL
      return IoErrorKind::InvalidInput;
    // 995 reports an I/O request that was cancelled, so TimedOut alone does not prove that a
    // deadline passed; the number itself tells the cases apart.
    case 121:    // ERROR_SEM_TIMEOUT
    case 258:    // WAIT_TIMEOUT
    case 594:    // ERROR_DRIVER_CANCEL_TIMEOUT
    case 995:    // ERROR_OPERATION_ABORTED
    case 1053:   // ERROR_SERVICE_REQUEST_TIMEOUT
    case 1121:   // ERROR_COUNTER_TIMEOUT
    case 1460:   // ERROR_TIMEOUT
    case 5910:   // ERROR_RESOURCE_CALL_TIMED_OUT
    case 7012:   // ERROR_CTX_MODEM_RESPONSE_TIMEOUT
    case 7040:   // ERROR_CTX_CLIENT_QUERY_TIMEOUT
    case 8014:   // FRS_ERR_SYSVOL_POPULATE_TIMEOUT
    case 8226:   // ERROR_DS_TIMELIMIT_EXCEEDED
    case 9705:   // DNS_ERROR_RECORD_TIMED_OUT
    case 10060:  // WSAETIMEDOUT
    case 13805:  // ERROR_IPSEC_IKE_TIMED_OUT
    case 15402:  // ERROR_RUNLEVEL_SWITCH_TIMEOUT
    case 15403:  // ERROR_RUNLEVEL_SWITCH_AGENT_TIMEOUT
      return IoErrorKind::TimedOut;
    case 39:   // ERROR_HANDLE_DISK_FULL
    case 112:  // ERROR_DISK_FULL
      return IoErrorKind::StorageFull;
    case 132: return IoErrorKind::NotSeekable;  // ERROR_SEEK_ON_DEVICE
    // A used-up quota stays apart from StorageFull: the volume may still have room, and
    // windows_code_is_disk_full is false for both numbers.
    case 1295:                                  // ERROR_DISK_QUOTA_EXCEEDED
    case 10069:                                 // WSAEDQUOT
      return IoErrorKind::QuotaExceeded;
    case 223: return IoErrorKind::FileTooLarge;   // ERROR_FILE_TOO_LARGE
    case 170: return IoErrorKind::ResourceBusy;   // ERROR_BUSY
    case 1131: return IoErrorKind::Deadlock;      // ERROR_POSSIBLE_DEADLOCK
    case 17: return IoErrorKind::CrossesDevices;  // ERROR_NOT_SAME_DEVICE
    case 1142: return IoErrorKind::TooManyLinks;  // ERROR_TOO_MANY_LINKS
    case 123:                                     // ERROR_INVALID_NAME
    case 161:                                     // ERROR_BAD_PATHNAME
    case 206:                                     // ERROR_FILENAME_EXCED_RANGE
      return IoErrorKind::InvalidFilename;
    case 120: return IoErrorKind::Unsupported;  // ERROR_CALL_NOT_IMPLEMENTED
    case 8:                                     // ERROR_NOT_ENOUGH_MEMORY
    case 14:                                    // ERROR_OUTOFMEMORY
      return IoErrorKind::OutOfMemory;
    case 4:      // ERROR_TOO_MANY_OPEN_FILES
    case 10024:  // WSAEMFILE
      return IoErrorKind::TooManyOpenFiles;
    case 1117: return IoErrorKind::InputOutputError;  // ERROR_IO_DEVICE
    // 0, negative values and HRESULTs land here too: 0x80070005 wraps the number 5 but is not
    // unwrapped, so it gives Uncategorized rather than PermissionDenied.
    default: return IoErrorKind::Uncategorized;
  }
}

// Keeping the number matters because the kind loses detail: 2 and 53 both become NotFound, and
// only the stored code still separates them. The last member is left empty.
IoError io_error_from_windows(std::int32_t code) { return IoError{windows_error_kind(code), code, std::nullopt}; }

// These are the same two numbers the table maps to StorageFull; a number added to one place has to
// be added to the other, or the two answers disagree.
bool windows_code_is_disk_full(std::int32_t code) { return code == 112 || code == 39; }

// None of the three has a case in the table, so their kind is Uncategorized and a test on the kind
// cannot find them; this needs the raw number.
bool windows_code_is_blocked(std::int32_t code) { return code == 225 || code == 1260 || code == 4551; }

}  // namespace qm::windows
