/*
 * Wraps POSIX and stdio calls in stateless helpers that mostly answer true or false. Both string
 * writers go through WriteFile, which names the failed step and leaves errno set for the OrDie
 * form to print. Line reading is a chain: ReadFileToLines tests existence, then calls
 * ReadFileToStringOrDie, which calls ReadFileToString, which asks FileSize how much to reserve.
 * The two directory listings both sort entries with IsDir, which looks at the entry itself and not
 * at a link's target.
 */
#include "base/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log_lite.h"
#include "base/string_util.h"

namespace zelvar {
namespace {

// The platform's description of the current error number; empty when it
// gives none.
std::string ErrorText() {
  const char* text = strerror(errno);
  return text == nullptr ? std::string() : std::string(text);
}

// Writes data to path; on failure stores which step failed in *step
// ("fopen", "fwrite" or "fclose") and returns false. The file is closed in
// every case once opened.
bool WriteFile(const std::string& data, const std::string& path, bool append,
               const char** step) {
  // "wb" empties an existing file as soon as it opens, so the old content is gone even when a
  // later step fails.
  FILE* file = fopen(path.c_str(), append ? "ab" : "wb");
  if (file == nullptr) {
    *step = "fopen";
    return false;
  }
  const size_t written = fwrite(data.data(), 1, data.size(), file);
  if (written != data.size()) {
    // fclose may change errno, and WriteStringToFileOrDie turns errno into its message after this
    // returns, so the value from fwrite is put back.
    const int saved = errno;
    fclose(file);
    errno = saved;
    *step = "fwrite";
    return false;
  }
  // Buffered bytes may reach the disk only here, so a full disk can show up at the close even
  // though fwrite accepted the whole string.
  if (fclose(file) != 0) {
    *step = "fclose";
    return false;
  }
  return true;
}

}  // namespace

bool File::Exists(const std::string& path) {
  // access follows symbolic links, so a link whose target is gone counts as not existing.
  return access(path.c_str(), F_OK) == 0;
}

bool File::Delete(const std::string& path) {
  return remove(path.c_str()) == 0;
}

bool File::Rename(const std::string& old_path, const std::string& new_path) {
  // An existing file at new_path is replaced without notice.
  return rename(old_path.c_str(), new_path.c_str()) == 0;
}

bool File::CreateDir(const std::string& path, int32_t mode) {
  // The process umask still clears bits from mode. An existing path gives false.
  return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool File::RecursivelyCreateDir(const std::string& path, int32_t mode) {
  // "a/b/" names the directory "a/b". Kept, the slash would make the parent
  // step below create "a/b" itself, and the final create then fail on it.
  const size_t last = path.find_last_not_of('/');
  if (last != std::string::npos && last + 1 < path.size()) {
    return RecursivelyCreateDir(path.substr(0, last + 1), mode);
  }
  // Tries the full path first and climbs only on failure. For "a/b/c" with nothing there, "a/b/c"
  // and "a/b" fail, "a" succeeds, then "a/b" and "a/b/c" are created as the calls return.
  if (CreateDir(path, mode)) return true;
  // The path is already there, as a directory or otherwise, so climbing to the parent could not
  // help.
  if (Exists(path)) return false;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  if (!RecursivelyCreateDir(path.substr(0, slash), mode)) return false;
  return CreateDir(path, mode);
}

void File::DeleteRecursively(const std::string& path, void*, void*) {
  struct stat status;
  // lstat keeps a link from being taken for its target. A link then matches neither branch below
  // and stays in place, and a missing path ends here quietly.
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
      while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        DeleteRecursively(path + "/" + name);
      }
      closedir(dir);
    }
    // rmdir works only on an empty directory, so the children must go first; whatever was left
    // inside keeps this directory too.
    rmdir(path.c_str());
  } else if (S_ISREG(status.st_mode)) {
    unlink(path.c_str());
  }
}

bool File::FileSize(const std::string& path, uint64_t* size) {
  if (!Exists(path)) {
    LOG("WARNING") << "File NOT exist : " << path;
    return false;
  }
  struct stat status;
  // The file can vanish between the existence test and this call, so the result is checked again.
  // *size is written only on success.
  if (stat(path.c_str(), &status) != 0) return false;
  *size = static_cast<uint64_t>(status.st_size);
  return true;
}

bool File::ReadFileToString(const std::string& path, std::string* out) {
  uint64_t size = 0;
  // The size only saves reallocations; the loop below reads until fread returns nothing. For a
  // missing file this call also logs the warning, as fopen's failure is not logged here.
  if (FileSize(path, &size)) out->reserve(out->size() + size);
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    out->append(buffer, got);
  }
  // fread returns 0 both at the end of the file and on an error, and ferror tells them apart.
  // Bytes read before an error stay in *out.
  const bool read_error = ferror(file) != 0;
  const bool close_failed = fclose(file) != 0;
  return !read_error && !close_failed;
}

void File::ReadFileToStringOrDie(const std::string& path, std::string* out) {
  if (!ReadFileToString(path, out)) {
    LOG("FATAL") << "Could not read: " << path;
  }
}

bool File::ReadFileToStringWithMmap(const std::string& path,
                                    std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    LOG("ERROR") << "Failed opening " << path << ": " << ErrorText();
    return false;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    // The error text is built before close, which could overwrite errno. *out is untouched on each
    // failure path of this method.
    LOG("ERROR") << "Failed stat " << path << ": " << ErrorText();
    close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(status.st_size);
  // A mapping of length zero is refused by the platform; an empty file is
  // simply empty content.
  if (size == 0) {
    out->clear();
    close(fd);
    return true;
  }
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    LOG("ERROR") << "Failed mmap " << path << ": " << ErrorText();
    close(fd);
    return false;
  }
  // The bytes are copied by explicit length, so embedded zero bytes survive and the mapping can be
  // released right after.
  out->assign(static_cast<const char*>(mapped), size);
  munmap(mapped, size);
  close(fd);
  return true;
}

bool File::ReadFileToLines(const std::string& path,
                           std::vector<std::string>* lines) {
  // Tested here so that a missing file gives false; without it the OrDie reader below would end
  // the process.
  if (!Exists(path)) {
    LOG("ERROR") << "File NOT exist:" << path;
    return false;
  }
  std::string content;
  ReadFileToStringOrDie(path, &content);
  SplitStringToVector(content, "\n", true, lines);
  return true;
}

bool File::WriteStringToFile(const std::string& data, const std::string& path,
                             bool append) {
  const char* step = nullptr;
  return WriteFile(data, path, append, &step);
}

void File::WriteStringToFileOrDie(const std::string& data,
                                  const std::string& path, bool append) {
  const char* step = nullptr;
  if (WriteFile(data, path, append, &step)) return;
  // Taken before the logging below, which may itself change errno.
  const std::string error = ErrorText();
  if (strcmp(step, "fopen") == 0) {
    LOG("FATAL") << "fopen(" << path << ", \"wb\"): " << error;
  } else {
    LOG("FATAL") << step << "(" << path << "): " << error;
  }
}

bool File::IsDir(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) {
    LOG("ERROR") << "lstat error for dir:" << path;
    return false;
  }
  return S_ISDIR(status.st_mode);
}

std::string File::JoinPath(const std::string& first,
                           const std::string& second) {
  if (first.empty()) return second;
  if (second.empty()) return first;
  const bool first_slash = first.back() == '/';
  const bool second_slash = second.front() == '/';
  // Only one slash is dropped: "a/" and "/b" give "a/b", but "a//" and "/b" give "a//b".
  if (first_slash && second_slash) return first + second.substr(1);
  if (first_slash || second_slash) return first + second;
  return first + "/" + second;
}

std::string File::BaseName(const std::string& path) {
  // POSIX basename may modify its argument, so it works on a copy. For an empty path it returns
  // ".".
  std::string copy = path;
  return basename(&copy[0]);
}

std::string File::PrefixName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string component =
      slash == std::string::npos ? path : path.substr(slash + 1);
  // The dot is searched in the whole path, so it may lie in a directory name; the length test
  // below sorts that out.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return component;
  const size_t extension_length = path.size() - dot;
  // A suffix longer than the last component starts before it. In "/a.d/b" the suffix ".d/b" has 4
  // characters against 1 in "b", so "b" is returned whole. In "/x/y.tar.gz" it is 3 against 8,
  // leaving "y.tar".
  if (extension_length > component.size()) return component;
  return component.substr(0, component.size() - extension_length);
}

std::string File::Extension(const std::string& path) {
  // Directory names are not excluded: "/a.d/b" gives "d/b".
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string File::FindFileDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool File::GetFilesInDir(const std::string& dir,
                         std::vector<std::string>* files) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) {
    LOG("ERROR") << "fail to open dir: " << dir;
    return false;
  }
  const bool has_slash = !dir.empty() && dir.back() == '/';
  while (struct dirent* entry = readdir(handle)) {
    const std::string path =
        has_slash ? dir + entry->d_name : dir + "/" + entry->d_name;
    // "." and ".." are directories, so they drop out here without a test by name. A link to a
    // directory is listed as a file.
    if (!IsDir(path)) files->push_back(path);
  }
  closedir(handle);
  return true;
}

bool File::GetDirsInDir(const std::string& dir,
                        std::vector<std::string>* dirs) {
  DIR* handle = opendir(dir.c_str());
  if (handle == nullptr) {
    LOG("ERROR") << "fail to open dir: " << dir;
    return false;
  }
  while (struct dirent* entry = readdir(handle)) {
    const std::string name = entry->d_name;
    if (IsDir(dir + "/" + name) && name != "." && name != "..") {
      // JoinPath avoids a doubled slash when dir already ends in one; the path given to IsDir
      // above may contain two, which the platform treats as one.
      dirs->push_back(JoinPath(dir, name));
    }
  }
  closedir(handle);
  return true;
}

}  // namespace zelvar
