#include "Mutator.hpp"

#include <array>
#include <cctype>
#include <cstring>

namespace hostilefiles {
namespace {

// Values that break size arithmetic: zero, one, sign boundaries and all ones.
constexpr std::array<std::uint64_t, 10> extremeValues{0,          1,          0x7F,       0x80,       0xFF,
                                                      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF,
                                                      0xFFFFFFFFFFFFFFFF};

constexpr std::array<const char*, 9> extremeNumbers{"0",  "-1", "4294967296", "9223372036854775807", "99999999999999999999999",
                                                    "1e308", "-0x1p+1000", "2147483647", "nan"};

}  // namespace

std::string Mutator::mutate(std::string bytes, bool text) {
    const std::size_t count = 1 + below(4);
    for (std::size_t k = 0; k < count; ++k) {
        if (text && below(2) == 0) damageText(bytes);
        else damageBinary(bytes);
    }
    return bytes;
}

void Mutator::damageBinary(std::string& bytes) {
    const std::size_t size = bytes.size();
    switch (below(7)) {
    case 0:  // a flipped bit
        if (size) bytes[below(size)] ^= static_cast<char>(1u << below(8));
        break;
    case 1:  // an extreme value over 1, 2, 4 or 8 bytes (little-endian, as the formats store them)
        if (size) {
            const std::size_t width = std::size_t{1} << below(4);
            const std::size_t at = below(size);
            const std::uint64_t value = extremeValues[below(extremeValues.size())];
            for (std::size_t b = 0; b < width && at + b < size; ++b) bytes[at + b] = static_cast<char>(value >> (8 * b));
        }
        break;
    case 2:  // cut short
        bytes.resize(below(size + 1));
        break;
    case 3: {  // a range removed
        const std::size_t at = below(size + 1);
        bytes.erase(at, below(std::min<std::size_t>(size - at, 4096) + 1));
        break;
    }
    case 4: {  // a range repeated
        const std::size_t at = below(size + 1);
        const std::string range = bytes.substr(at, below(std::min<std::size_t>(size - at, 4096) + 1));
        bytes.insert(below(bytes.size() + 1), range);
        break;
    }
    case 5: {  // random bytes inserted
        std::string noise(1 + below(64), '\0');
        for (char& c : noise) c = static_cast<char>(below(256));
        bytes.insert(below(size + 1), noise);
        break;
    }
    default:  // a byte set to an extreme value
        if (size) bytes[below(size)] = static_cast<char>(extremeValues[below(5)]);
        break;
    }
}

void Mutator::damageText(std::string& bytes) {
    switch (below(3)) {
    case 0: {  // a number made extreme
        for (int attempt = 0; attempt < 16 && !bytes.empty(); ++attempt) {
            std::size_t at = below(bytes.size());
            if (!std::isdigit(static_cast<unsigned char>(bytes[at]))) continue;
            std::size_t end = at;
            while (at > 0 && std::isdigit(static_cast<unsigned char>(bytes[at - 1]))) --at;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
            bytes.replace(at, end - at, extremeNumbers[below(extremeNumbers.size())]);
            return;
        }
        break;
    }
    case 1: {  // deep nesting where a value starts
        const std::size_t depth = 1 + below(100000);
        const char* open = below(2) ? "[" : "{\"a\":";
        std::string nested;
        for (std::size_t d = 0; d < depth; ++d) nested += open;
        bytes.insert(below(bytes.size() + 1), nested);
        break;
    }
    default: {  // a line repeated many times
        const std::size_t at = bytes.rfind('\n', below(bytes.size() + 1));
        const std::size_t start = at == std::string::npos ? 0 : at + 1;
        const std::size_t end = bytes.find('\n', start);
        const std::string line = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        std::string repeated;
        for (std::size_t k = 0, n = 1 + below(1000); k < n && repeated.size() < (std::size_t{1} << 20); ++k) repeated += line;
        bytes.insert(start, repeated);
        break;
    }
    }
}

}  // namespace hostilefiles
