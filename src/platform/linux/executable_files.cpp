/*
 * Decides whether a path names a file that can be started as a program, judging by permissions and
 * leading bytes, not by its extension. program_file_check resolves the path, checks type and
 * execute permission, reads the head of the file and passes it to classify_program_image, which
 * picks the ELF or the script classifier. ELF programs and scripts are accepted, and the path
 * returned may be the link the caller gave instead of its target.
 */
#include "platform/executable_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tavolet::platform {
namespace {

constexpr std::uint16_t kElfExec = 2;
constexpr std::uint16_t kElfDyn = 3;
constexpr std::uint32_t kProgramInterpreter = 3;  // PT_INTERP

// Builds the value from its most significant byte down, walking backwards for little-endian data:
// bytes 03 00 give 3 when little, 0x0300 when not. There is no bounds check, so callers must have
// made sure that offset + size lies within bytes.
std::uint64_t read_unsigned(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t size,
                            bool little) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t index = little ? offset + size - 1 - i : offset + i;
    value = (value << 8) | bytes[index];
  }
  return value;
}

ProgramImage classify_elf(std::span<const std::uint8_t> head) {
  if (head.size() < 16) return ProgramImage::other;
  const std::uint8_t elf_class = head[4];
  const std::uint8_t data = head[5];
  // Byte 4 selects 32-bit (1) or 64-bit (2) layout and byte 5 little (1) or big (2) endian; the
  // field offsets and header size below follow from these.
  if ((elf_class != 1 && elf_class != 2) || (data != 1 && data != 2)) return ProgramImage::other;
  const bool wide = elf_class == 2;
  const bool little = data == 1;
  const std::size_t header_size = wide ? 64 : 52;
  if (head.size() < header_size) return ProgramImage::other;
  const auto type = static_cast<std::uint16_t>(read_unsigned(head, 16, 2, little));
  if (type == kElfExec) return ProgramImage::elf_program;
  if (type != kElfDyn) return ProgramImage::other;
  // A position-independent program and a library are both ET_DYN: only a program names an interpreter.
  const std::uint64_t table = wide ? read_unsigned(head, 32, 8, little) : read_unsigned(head, 28, 4, little);
  const std::uint64_t entry_size = read_unsigned(head, wide ? 54 : 42, 2, little);
  const std::uint64_t count = read_unsigned(head, wide ? 56 : 44, 2, little);
  // Besides the missing table, this rules out a zero divisor in the next check and entries too
  // short for the 4-byte type read in the loop.
  if (entry_size < 4 || count == 0) return ProgramImage::elf_shared_object;
  // Dividing instead of multiplying keeps large header values from overflowing, and testing table
  // first keeps the subtraction from wrapping. With 1000 bytes, a table at 64 and entries of 56,
  // (1000 - 64) / 56 allows 16 entries; 17 is refused. The whole table must lie within the bytes
  // given.
  if (table > head.size() || count > (head.size() - table) / entry_size) return ProgramImage::other;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(table + i * entry_size);
    if (read_unsigned(head, at, 4, little) == kProgramInterpreter) return ProgramImage::elf_program;
  }
  return ProgramImage::elf_shared_object;
}

// Starts after the "#!" the caller has matched and skips blanks. In "#! /bin/sh" the path starts
// at 3 and the newline is at 10, so it is a script; "#!/" followed at once by a newline names no
// interpreter. Without a newline in the bytes given the answer is other.
ProgramImage classify_script(std::span<const std::uint8_t> head) {
  std::size_t at = 2;
  while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
  if (at >= head.size() || head[at] != '/') return ProgramImage::other;
  // The interpreter's path must end on the first line.
  for (std::size_t i = at; i < head.size(); ++i)
    if (head[i] == '\n') return i > at + 1 ? ProgramImage::script : ProgramImage::other;
  return ProgramImage::other;
}

// The path a link was given by, with "." and ".." and doubled slashes taken out, when its file name differs
// from the file it reaches and the tidied path still reaches that file; else the resolved path.
std::string path_to_keep(const std::string& given, const std::string& resolved) {
  // Works on the text alone, so taking out "dir/.." can lead elsewhere when dir is a link; this is
  // why the tidied path is resolved again below. A link python to python3 keeps the name python.
  const auto tidy = std::filesystem::path(given).lexically_normal();
  if (!tidy.has_filename() || tidy.filename() == std::filesystem::path(resolved).filename()) return resolved;
  char again[PATH_MAX];
  if (::realpath(tidy.c_str(), again) == nullptr || resolved != again) return resolved;
  return tidy.string();
}

}  // namespace

ProgramImage classify_program_image(std::span<const std::uint8_t> head) {
  if (head.size() >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return classify_elf(head);
  if (head.size() >= 2 && head[0] == '#' && head[1] == '!') return classify_script(head);
  return ProgramImage::other;
}

// Reports missing when the path cannot be resolved, examined or opened, and invalid when its form,
// file type, permissions or content rule it out.
std::variant<ProgramFile, ProgramFileProblem> program_file_check(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return ProgramFileProblem::invalid;
  // The system calls stop at a NUL, so they would act on a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return ProgramFileProblem::invalid;
  const std::string text(path);
  char resolved[PATH_MAX];
  if (::realpath(text.c_str(), resolved) == nullptr) return ProgramFileProblem::missing;
  struct stat info {};
  if (::stat(resolved, &info) != 0) return ProgramFileProblem::missing;
  if (!S_ISREG(info.st_mode)) return ProgramFileProblem::invalid;
  // POSIX allows access to succeed for a privileged user even when no execute bit is set, so the
  // mode bits are tested too.
  if (::access(resolved, X_OK) != 0 || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return ProgramFileProblem::invalid;
  // The file may have been replaced since stat: O_NONBLOCK keeps the open from hanging on a FIFO,
  // and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ProgramFileProblem::missing;
  std::uint8_t head[kProgramHeaderBytes];
  std::size_t filled = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the file ends. A
  // read error also ends the loop, and only the filled part is classified.
  while (filled < sizeof head) {
    const ssize_t got = ::read(fd, head + filled, sizeof head - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  const auto image = classify_program_image(std::span<const std::uint8_t>(head, filled));
  if (image != ProgramImage::elf_program && image != ProgramImage::script) return ProgramFileProblem::invalid;
  return ProgramFile{path_to_keep(text, resolved)};
}

}  // namespace tavolet::platform
