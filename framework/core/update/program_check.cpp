/*
 * Decides from the first bytes of a new program whether it can run on this computer: it must carry
 * the ELF magic, and its word size, byte order and processor must match this build's, with an
 * executable or shared-object type. This build's processor number, word size and byte order are
 * fixed at compile time, and a processor with no number here fails the build.
 */
#include <elf.h>

#include <cstring>

#include "framework/update.hpp"

namespace fw::update {
namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kThisMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kThisMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kThisMachine = EM_RISCV;
#else
#error "the processor of this build has no ELF machine number here"
#endif

// A build with 8-byte pointers needs a 64-bit program.
constexpr unsigned char kThisClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kThisByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kThisByteOrder = ELFDATA2MSB;
#endif

}  // namespace

Status check_runs_here(std::string_view content) {
    const auto refuse = [](const std::string& why) { return err("the new program does not run on this computer: " + why); };
    // e_type and e_machine follow the identification bytes in either class.
    constexpr std::size_t kHeadBytes = EI_NIDENT + 4;
    // The head is 20 bytes: 16 identification bytes, then two bytes of type and two of machine.
    if (content.size() < kHeadBytes || std::memcmp(content.data(), ELFMAG, SELFMAG) != 0)
        return refuse("it is not a program (no ELF header)");
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    if (bytes[EI_CLASS] != kThisClass) return refuse("it is built for another word size");
    if (bytes[EI_DATA] != kThisByteOrder) return refuse("it is built for another byte order");
    // This build's byte order is the file's, so the two fields read directly.
    std::uint16_t type = 0;
    std::uint16_t machine = 0;
    // e_type sits at offset 16 and e_machine at offset 18.
    std::memcpy(&type, bytes + EI_NIDENT, 2);
    std::memcpy(&machine, bytes + EI_NIDENT + 2, 2);
    // ET_DYN also lets position-independent programs through.
    if (type != ET_EXEC && type != ET_DYN) return refuse("it is not an executable");
    if (machine != kThisMachine) return refuse("it is built for another processor");
    return {};
}

}  // namespace fw::update
