#include "Platform/LanguageModel/SafeTensorsFile.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/RegularFile.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace languagemodel {
namespace {

constexpr std::uint64_t maxHeaderSize = 100u * 1024 * 1024;

std::optional<SafeTensor::DType> parseDType(const std::string& name) {
    using D = SafeTensor::DType;
    static const std::map<std::string, D> names{
        {"F64", D::F64}, {"F32", D::F32}, {"F16", D::F16}, {"BF16", D::BF16}, {"I64", D::I64}, {"I32", D::I32},
        {"I16", D::I16}, {"I8", D::I8}, {"U64", D::U64}, {"U32", D::U32}, {"U16", D::U16}, {"U8", D::U8},
        {"BOOL", D::BOOL}};
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second;
}

}  // namespace

SafeTensorsFile::SafeTensorsFile(const std::filesystem::path& path) : path_(path) {
    auto fail = [&](const std::string& why) {
        throw LanguageModelError(LanguageModelError::Kind::invalidFile, path.string() + ": " + why);
    };
    foundation::RegularFile file(path);
    if (file.missing()) throw LanguageModelError(LanguageModelError::Kind::fileNotFound, path.string());
    if (!file.isOpen()) fail(file.reason());
    mappingSize_ = static_cast<std::size_t>(file.size());
    if (mappingSize_ < 8) fail("shorter than its 8-byte header length");
    // Mapping every page now moves the cost of first touches (reading the file in, one fault per
    // page) to the load, instead of slowing the first prompt.
    mapping_ = ::mmap(nullptr, mappingSize_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.descriptor(), 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        fail("cannot be mapped into memory");
    }
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(mapping_);
        std::uint64_t headerSize = 0;
        std::memcpy(&headerSize, bytes, 8);  // little-endian, as is this machine
        if (headerSize > maxHeaderSize) fail("header of " + std::to_string(headerSize) + " bytes is too large");
        if (headerSize > mappingSize_ - 8) fail("header runs past the end of the file (truncated?)");
        const std::size_t dataStart = 8 + headerSize;
        const std::size_t dataSize = mappingSize_ - dataStart;

        nlohmann::json header;
        try {
            header = foundation::JsonReading::parse(
                std::string_view(reinterpret_cast<const char*>(bytes) + 8, headerSize), "header",
                foundation::JsonLimits{maxHeaderSize, 64});
        } catch (const foundation::JsonReadingError& e) {
            fail(e.what());
        }
        if (!header.is_object()) fail("header is not a JSON object");

        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        for (const auto& [name, entry] : header.items()) {
            if (name == "__metadata__") {
                if (entry.is_object()) {
                    for (const auto& [key, value] : entry.items()) {
                        if (value.is_string()) metadata_[key] = value.get<std::string>();
                    }
                }
                continue;
            }
            const std::string where = "tensor \"" + name + "\": ";
            if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") || !entry.contains("data_offsets")) {
                fail(where + "entry lacks dtype, shape or data_offsets");
            }
            const auto& dtypeJson = entry["dtype"];
            const auto dtype = dtypeJson.is_string() ? parseDType(dtypeJson.get<std::string>()) : std::nullopt;
            if (!dtype) fail(where + "unknown dtype " + foundation::JsonReading::excerpt(dtypeJson));
            SafeTensor tensor;
            tensor.name = name;
            tensor.dtype = *dtype;
            std::uint64_t count = 1;
            if (!entry["shape"].is_array()) fail(where + "shape is not a list");
            for (const auto& d : entry["shape"]) {
                if (!d.is_number_unsigned()) fail(where + "shape holds " + foundation::JsonReading::excerpt(d));
                const auto dim = d.get<std::uint64_t>();
                if (dim != 0 && count > std::numeric_limits<std::uint64_t>::max() / 16 / dim) fail(where + "shape too large");
                count *= dim;
                tensor.shape.push_back(static_cast<std::int64_t>(dim));
            }
            const auto& offsets = entry["data_offsets"];
            if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
                fail(where + "data_offsets is not two byte offsets");
            }
            const auto begin = offsets[0].get<std::uint64_t>(), end = offsets[1].get<std::uint64_t>();
            if (begin > end) fail(where + "data_offsets end before they begin");
            if (end > dataSize) {
                fail(where + "data ends at byte " + std::to_string(end) + " of a data buffer of " + std::to_string(dataSize) +
                     " bytes (truncated file or bad offset)");
            }
            if (end - begin != count * SafeTensor::elementSize(*dtype)) {
                fail(where + "holds " + std::to_string(end - begin) + " bytes, its shape and dtype need " +
                     std::to_string(count * SafeTensor::elementSize(*dtype)));
            }
            tensor.data = bytes + dataStart + begin;
            tensor.byteCount = end - begin;
            if (tensor.byteCount > 0) ranges.emplace_back(begin, end);
            tensors_.emplace(name, std::move(tensor));
        }
        std::sort(ranges.begin(), ranges.end());
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i].first < ranges[i - 1].second) fail("two tensors share bytes " + std::to_string(ranges[i].first));
        }
    } catch (...) {
        ::munmap(mapping_, mappingSize_);
        mapping_ = nullptr;
        throw;
    }
}

SafeTensorsFile::~SafeTensorsFile() {
    if (mapping_) ::munmap(mapping_, mappingSize_);
}

}  // namespace languagemodel
