// File-system functions of the whole system: existence and type tests,
// whole-file reading and writing, directory creation, removal and listing,
// and path helpers. Functions report failure by a false result after one log
// line naming the step and the path; the OrDie forms end the process through
// a FATAL message instead.
//
//   std::vector<std::string> lines;
//   if (!zelvar::File::ReadFileToLines(path, &lines)) return false;
#ifndef BASE_FILE_FILE_H_
#define BASE_FILE_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zelvar {

class File {
 public:
  File() = delete;

  static bool Exists(const std::string& path);
  // Removes a file or an empty directory.
  static bool Delete(const std::string& path);
  static bool Rename(const std::string& old_path, const std::string& new_path);
  static bool CreateDir(const std::string& path, int32_t mode);
  // Creates the missing directories of path from the root down. False when
  // path already exists.
  static bool RecursivelyCreateDir(const std::string& path, int32_t mode);
  // Removes a directory tree (regular files and directories only; symbolic
  // links are never followed). Failures are not reported; the two pointers
  // are not used.
  static void DeleteRecursively(const std::string& path, void* unused1 = nullptr,
                                void* unused2 = nullptr);

  // The size of the file, following symbolic links.
  static bool FileSize(const std::string& path, uint64_t* size);

  // Appends the file's bytes to *out.
  static bool ReadFileToString(const std::string& path, std::string* out);
  static void ReadFileToStringOrDie(const std::string& path, std::string* out);
  // Replaces *out with the file's bytes, read through a memory mapping.
  static bool ReadFileToStringWithMmap(const std::string& path,
                                       std::string* out);
  // Replaces *lines with the file's non-empty lines (split at '\n'; a '\r'
  // before the '\n' stays). Ends the process when the file exists but cannot
  // be read.
  static bool ReadFileToLines(const std::string& path,
                              std::vector<std::string>* lines);

  static bool WriteStringToFile(const std::string& data,
                                const std::string& path, bool append);
  static void WriteStringToFileOrDie(const std::string& data,
                                     const std::string& path, bool append);

  // True for a directory (a symbolic link to one is not).
  static bool IsDir(const std::string& path);

  // first + "/" + second with exactly one slash added or removed at the seam.
  static std::string JoinPath(const std::string& first,
                              const std::string& second);
  // POSIX basename.
  static std::string BaseName(const std::string& path);
  // The last path component without its extension.
  static std::string PrefixName(const std::string& path);
  // The text after the last '.' of the path, or empty.
  static std::string Extension(const std::string& path);
  // The path up to and including its last '/', or "./".
  static std::string FindFileDir(const std::string& path);

  // Append the entries of one directory (not recursive): non-directories as
  // directory/name, directories (other than . and ..) as JoinPath(dir, name).
  static bool GetFilesInDir(const std::string& dir,
                            std::vector<std::string>* files);
  static bool GetDirsInDir(const std::string& dir,
                           std::vector<std::string>* dirs);
};

}  // namespace zelvar

#endif  // BASE_FILE_FILE_H_
