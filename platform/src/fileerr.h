// Linux errno values as the controller's error codes, for the file calls and their back ends.
#pragma once

#include <cerrno>

#include "plat/types.h"

namespace k7 {

// `io` is the code for a plain I/O failure (EIO): ERROR_READ_FAULT or ERROR_WRITE_FAULT.
inline DWORD ErrnoToFileError(int e, DWORD io = ERROR_GEN_FAILURE) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG:
    case ELOOP: return ERROR_INVALID_NAME;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERROR_BUSY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EIO: return io;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace k7
