// Whether a file on this machine is a program the user can start: the Linux form of the check that a chosen
// or discovered file is a Windows program. The byte rules are pure functions, so that crafted headers test
// them; program_file_check looks at a real file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tavolet::platform {

// What the first bytes of a file are.
enum class ProgramImage {
  elf_program,        // ET_EXEC, or ET_DYN with an interpreter (a position-independent program)
  elf_shared_object,  // ET_DYN without an interpreter: a library, which nothing starts
  script,             // "#!" followed by an absolute interpreter
  other,              // text, data, a truncated or malformed header
};

// The header bytes to look at: the start of the file, at least the ELF header and its program headers, or the
// first line of a script. kProgramHeaderBytes is enough for every file we judge: longer tables are refused.
inline constexpr std::size_t kProgramHeaderBytes = 4096;
ProgramImage classify_program_image(std::span<const std::uint8_t> head);

// Why a path is not a program.
enum class ProgramFileProblem {
  invalid,  // relative, "//", not a regular file, not runnable by the user, not an ELF program or script
  missing,  // it cannot be resolved or opened
};

struct ProgramFile {
  // The path to store and start: the resolved file (links and "."/".." resolved), unless the last link goes
  // by another name than the file it reaches. Such a link is a program of its own (snap's /snap/bin/X all
  // reach /usr/bin/snap, which looks at the name it was started by), and its path stays as given, lexically
  // normalised.
  std::string path;
};

// In order: absolute and not "//"; resolvable (realpath); a regular file; executable by this user; opened;
// an ELF program or a "#!" script with an absolute interpreter. The checks are made on the resolved file.
std::variant<ProgramFile, ProgramFileProblem> program_file_check(std::string_view path);

}  // namespace tavolet::platform
