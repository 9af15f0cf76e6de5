/*
 * Writes, reads and lists files with std::filesystem and file streams only. WriteFile and ReadFile
 * use binary mode, so bytes pass through unchanged. Tree turns a folder into sorted text lines,
 * reading each regular file through ReadFile, so two trees can be compared as plain vectors.
 */
#include "files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testutil {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  const fs::path p(path);
  // Parent folders are made first, so a file deep inside a fresh folder can be written with one
  // call.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // One check after the write covers both a failed open and a failed write, because either leaves
  // the stream failed.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(fs::path(path), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  // The error code absorbs a failed status query; a root that does not exist gives an empty list
  // instead of an exception.
  if (!fs::exists(fs::symlink_status(root, ec))) return lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Lexical, so that a link loop under `root` is never followed to name it.
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      lines.push_back(rel + " -> " + fs::read_symlink(entry.path()).generic_string());
    } else if (fs::is_directory(status)) {
      lines.push_back(rel + "/");
    } else if (fs::is_regular_file(status)) {
      lines.push_back(rel + "=" + ReadFile(entry.path().string()));
    } else {
      lines.push_back(rel + " |special|");
    }
  }
  // Directory iteration order is not fixed by the file system, so the lines are sorted before two
  // trees are compared.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string LongFolderNames(char letter, int count, char separator) {
  std::string names;
  for (int i = 1; i <= count; ++i) {
    std::string name =
        std::string("Folder-") + letter + "-" + (i < 10 ? "0" : "") + std::to_string(i) + "-";
    // The padding brings each name to exactly 40 characters: "Folder-s-01-" has 12 characters, so
    // 28 letters follow.
    name.append(40 - name.size(), letter);
    if (!names.empty()) names += separator;
    names += name;
  }
  return names;
}

}  // namespace testutil
