// File helpers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/base/error.h"
#include "internal/base/paths.h"

namespace qv {

// The whole file.
Result<std::string> ReadFile(const std::string& path);
// Which end of a file a bounded read keeps.
enum class FilePart { Head, Tail };
// At most maxBytes of the file at path, from its start or its end, for a
// file in a folder another user may write (a privileged reader must not be
// led elsewhere, held or flooded by what that user plants there). The folder
// and the file are opened without following a link at their last step, the
// file without blocking (a FIFO or a device is never waited on), and it is
// read only when it is a regular file with one link that belongs to the
// folder's owner. Errors: the open's own ("open <path>: ..."), "<path> is
// not a plain file", "<path> belongs to uid N, not to the folder's owner M".
Result<std::string> ReadFileInSharedDir(const std::string& path, size_t maxBytes, FilePart part = FilePart::Tail);
// Writes data to a temporary file beside path and renames it over path, so a
// reader sees the old content or the new, never a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes data to a new file named from tmpl (ending in "XXXXXX", replaced
// by a unique suffix), with mode and synced to disk; the file's path. For
// writers that rename a complete file into place.
Result<std::string> WriteTempFile(std::string tmpl, std::string_view data, mode_t mode);
// Creates dir and every missing parent with mode (an existing folder is fine).
Status MkdirAll(const std::string& dir, mode_t mode = 0755);
// The folder part of a path ("" for a bare file name, "/" for "/x").
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);
bool FileExists(const std::string& path);
// The absolute path the running executable was started from, or "" when it
// cannot be read. Read once, at the first call (main makes it early): a file
// renamed over it later does not change the answer, and the kernel's
// " (deleted)" mark of a replaced file is never part of it.
std::string ExecutablePath();
// Writes all of data to fd, through short writes and interruptions; an
// error names path.
Status WriteAllFd(int fd, std::string_view data, std::string_view path);
// Copies what is left to read of in to out; an error names the file it
// came from (inPath or outPath).
Status CopyFd(int in, std::string_view inPath, int out, std::string_view outPath);
// The text of errno as strerror gives it, with the operation and path in front:
// "open /x: No such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace qv
