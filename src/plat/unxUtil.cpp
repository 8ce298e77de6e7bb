// Unix layer: utilities shared by the Unix layer (executable search along PATH).
// Prefix: none (findInPath).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "plat/unxMain.h"

static char foundPath[4096];

// A directory may be searched but not run: it is refused as execve refuses it (EACCES), so
// that a search along PATH goes on past it.
static bool isExecutable(const char* path) {
  int r;
  do r = access(path, X_OK);
  while (r != 0 && errno == EINTR);
  if (r != 0) return false;
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return errno = EACCES, false;
  return true;
}

// Copies dir, '/', name into the result buffer; refuses (false) what would not fit.
static bool composePath(const char* dir, size_t dirLength, const char* name) {
  if (dirLength + 1 + strlen(name) + 1 > sizeof foundPath) return false;
  memcpy(foundPath, dir, dirLength);
  foundPath[dirLength] = '/';
  strcpy(foundPath + dirLength + 1, name);
  return true;
}

static const char* notFound(int error) {
  errno = error;
  return nullptr;
}

// An absolute name must be executable; "~/" is relative to HOME; any other name is
// searched along PATH (an empty entry gives "/" + name). Null when none is, with errno
// saying why: EACCES when a file of that name is there but may not run, else ENOENT (or
// ENAMETOOLONG), so that the caller can tell the user. The empty name names nothing.
const char* findInPath(const char* name) {
  if (name[0] == 0) return notFound(ENOENT);
  if (name[0] == '/') {
    if (strlen(name) >= sizeof foundPath) return notFound(ENAMETOOLONG);
    if (!isExecutable(name)) return notFound(errno);
    strcpy(foundPath, name);
    return foundPath;
  }
  if (name[0] == '~' && name[1] == '/') {
    const char* home = getenv("HOME");
    if (home == nullptr) home = "";
    if (!composePath(home, strlen(home), name + 2)) return notFound(ENAMETOOLONG);
    if (!isExecutable(foundPath)) return notFound(errno);
    return foundPath;
  }
  const char* path = getenv("PATH");
  if (path == nullptr || *path == 0) return notFound(ENOENT);
  int error = ENOENT;
  for (const char* entry = path;; ) {
    const char* colon = strchr(entry, ':');
    size_t length = colon != nullptr ? (size_t)(colon - entry) : strlen(entry);
    if (composePath(entry, length, name)) {
      if (isExecutable(foundPath)) return foundPath;
      if (errno == EACCES) error = EACCES;
    }
    if (colon == nullptr) return notFound(error);
    entry = colon + 1;
  }
}
