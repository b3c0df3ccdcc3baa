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
// The offsets that the TZif form allows: from -24:59:59 to 25:59:59.
constexpr std::int64_t lowestOffset = -89'999;
constexpr std::int64_t highestOffset = 93'599;

// What in the file cannot be followed, as the operator reads it after "is not
// a zone file this reader can follow: ".
[[noreturn]] void refuse(const char* what) {
    throw std::invalid_argument(what);
}

[[noreturn]] void refuseCutShort() {
    refuse("it is cut short");
}

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    if (at > bytes.size() || size > bytes.size() - at) refuseCutShort();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A two's complement number of 4 or 8 bytes.
std::int64_t signedBigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    const std::uint64_t value = bigEndian(bytes, at, size);
    if (size == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    return static_cast<std::int64_t>(value);
}

struct Counts {
    std::uint64_t utLocal, standardWall, leap, transitions, types, characters;
};

Counts readHeader(std::string_view bytes, std::size_t at) {
    if (at > bytes.size() || bytes.size() - at < magic.size()) refuseCutShort();
    if (bytes.substr(at, magic.size()) != magic)
        refuse(at == 0 ? "it does not start with \"TZif\"" : "its second header does not start with \"TZif\"");
    const auto count = [&](std::size_t index) { return bigEndian(bytes, at + countsAt + 4 * index, 4); };
    return Counts{count(0), count(1), count(2), count(3), count(4), count(5)};
}

// The size of the data block after a header; 32-bit counts cannot overflow it.
std::size_t blockSize(const Counts& counts, std::size_t timeSize) {
    return counts.transitions * (timeSize + 1) + counts.types * localTimeTypeSize + counts.characters +
           counts.leap * (timeSize + leapCorrectionSize) + counts.standardWall + counts.utLocal;
}

// The offsets and transitions of the data block at `data`.
ZoneFileRules readBlock(std::string_view bytes, std::size_t data, const Counts& counts, std::size_t timeSize) {
    if (data > bytes.size() || blockSize(counts, timeSize) > bytes.size() - data) refuseCutShort();
    if (counts.types == 0) refuse("it lists no local time type");
    const std::size_t typeIndices = data + counts.transitions * timeSize;
    const std::size_t types = typeIndices + counts.transitions;
    const auto offsetOfType = [&](std::uint64_t type) {
        if (type >= counts.types) refuse("a transition leads to a local time type it lacks");
        const std::int64_t offset = signedBigEndian(bytes, types + type * localTimeTypeSize, 4);
        if (offset < lowestOffset || offset > highestOffset) refuse("an offset from UTC is out of range");
        return std::chrono::seconds(offset);
    };

    // Before the first transition the zone keeps its first type.
    ZoneFileRules rules;
    rules.offsetBefore = offsetOfType(0);
    rules.transitions.reserve(counts.transitions);
    for (std::size_t i = 0; i < counts.transitions; ++i) {
        const std::chrono::sys_seconds at{std::chrono::seconds(signedBigEndian(bytes, data + i * timeSize, timeSize))};
        if (!rules.transitions.empty() && at <= rules.transitions.back().at) refuse("its transitions are out of order");
        rules.transitions.push_back({at, offsetOfType(bigEndian(bytes, typeIndices + i, 1))});
    }
    return rules;
}

}  // namespace

ZoneFileRules readZoneFileRules(std::string_view bytes) {
    const Counts first = readHeader(bytes, 0);
    // A file of the first version gives no rule: its last transition holds on.
    if (bytes[versionAt] == '\0') return readBlock(bytes, headerSize, first, firstBlockTimeSize);

    const std::size_t firstEnd = headerSize + blockSize(first, firstBlockTimeSize);
    const Counts second = readHeader(bytes, firstEnd);
    const std::size_t data = firstEnd + headerSize;
    ZoneFileRules rules = readBlock(bytes, data, second, secondBlockTimeSize);
    const std::size_t footer = data + blockSize(second, secondBlockTimeSize);
    if (footer >= bytes.size()) refuseCutShort();
    if (bytes[footer] != '\n') refuse("its footer does not start with a line feed");
    const std::size_t ruleEnd = bytes.find('\n', footer + 1);
    if (ruleEnd == std::string_view::npos) refuseCutShort();
    rules.laterRule = std::string(bytes.substr(footer + 1, ruleEnd - footer - 1));
    return rules;
}

}  // namespace brelm
