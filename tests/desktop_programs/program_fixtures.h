// Small program files for the launcher's tests: crafted ELF headers, scripts and PE headers, written with the
// mode a test asks for.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavolet::desktop_programs::test {

enum class ElfKind { program, pie_program, shared_object };

// A 64-bit little-endian ELF header with one program header (PT_INTERP for a position-independent program,
// PT_LOAD otherwise), cut to `keep` bytes when that is smaller.
inline std::vector<std::uint8_t> elf_bytes(ElfKind kind, std::size_t keep = SIZE_MAX) {
  std::vector<std::uint8_t> bytes(64 + 56, 0);
  bytes[0] = 0x7f;
  bytes[1] = 'E';
  bytes[2] = 'L';
  bytes[3] = 'F';
  bytes[4] = 2;  // 64-bit
  bytes[5] = 1;  // little endian
  bytes[6] = 1;
  bytes[16] = kind == ElfKind::program ? 2 : 3;  // ET_EXEC or ET_DYN
  bytes[18] = 62;                                // x86-64
  bytes[32] = 64;                                // e_phoff
  bytes[54] = 56;                                // e_phentsize
  bytes[56] = 1;                                 // e_phnum
  bytes[64] = kind == ElfKind::pie_program ? 3 : 1;
  if (keep < bytes.size()) bytes.resize(keep);
  return bytes;
}

inline std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

inline std::filesystem::path write_file(const std::filesystem::path& path,
                                        const std::vector<std::uint8_t>& bytes, mode_t mode = 0755) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ::chmod(path.c_str(), mode);
  return path;
}

inline std::filesystem::path write_program(const std::filesystem::path& path) {
  return write_file(path, elf_bytes(ElfKind::pie_program));
}

// A desktop entry file of the given lines after its group header.
inline std::filesystem::path write_entry(const std::filesystem::path& path, const std::string& body,
                                         const std::string& group = "[Desktop Entry]") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << group << "\n" << body;
  return path;
}

}  // namespace tavolet::desktop_programs::test
