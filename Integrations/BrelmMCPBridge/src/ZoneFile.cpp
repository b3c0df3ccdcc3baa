#include "ZoneFile.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace brelm {

namespace {

constexpr std::string_view magic = "TZif";
constexpr std::size_t headerSize = 44;
constexpr std::size_t versionAt = 4;
constexpr std::size_t countsAt = 20;
constexpr std::size_t localTimeTypeSize = 6;
// The first block counts time in 32 bits; files of version 2 on repeat it in
// 64 bits and end with the rule for later instants between two line feeds.
constexpr std::size_t firstBlockTimeSize = 4;
constexpr std::size_t secondBlockTimeSize = 8;
constexpr std::size_t leapCorrectionSize = 4;

[[noreturn]] void refuse() {
    throw std::invalid_argument("not a zone file");
}

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    if (at > bytes.size() || size > bytes.size() - at) refuse();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

struct Counts {
    std::uint64_t utLocal, standardWall, leap, transitions, types, characters;
};

Counts readHeader(std::string_view bytes, std::size_t at) {
    if (at > bytes.size() || bytes.substr(at, magic.size()) != magic) refuse();
    const auto count = [&](std::size_t index) { return bigEndian(bytes, at + countsAt + 4 * index, 4); };
    return Counts{count(0), count(1), count(2), count(3), count(4), count(5)};
}

// The size of the data block after a header; 32-bit counts cannot overflow it.
std::size_t blockSize(const Counts& counts, std::size_t timeSize) {
    return counts.transitions * (timeSize + 1) + counts.types * localTimeTypeSize + counts.characters +
           counts.leap * (timeSize + leapCorrectionSize) + counts.standardWall + counts.utLocal;
}

}  // namespace

ZoneFileTail readZoneFileTail(std::string_view bytes) {
    const Counts first = readHeader(bytes, 0);
    const std::size_t firstEnd = headerSize + blockSize(first, firstBlockTimeSize);
    if (firstEnd > bytes.size()) refuse();
    // A file of the first version gives no rule: its last transition holds on.
    ZoneFileTail tail;
    if (bytes[versionAt] == '\0') return tail;

    const Counts second = readHeader(bytes, firstEnd);
    const std::size_t data = firstEnd + headerSize;
    const std::size_t footer = data + blockSize(second, secondBlockTimeSize);
    if (second.transitions > 0) {
        const auto last = static_cast<std::int64_t>(
            bigEndian(bytes, data + (second.transitions - 1) * secondBlockTimeSize, secondBlockTimeSize));
        tail.lastTransition = std::chrono::sys_seconds(std::chrono::seconds(last));
    }
    if (footer >= bytes.size() || bytes[footer] != '\n') refuse();
    const std::size_t ruleEnd = bytes.find('\n', footer + 1);
    if (ruleEnd == std::string_view::npos) refuse();
    tail.laterRule = std::string(bytes.substr(footer + 1, ruleEnd - footer - 1));
    return tail;
}

}  // namespace brelm
