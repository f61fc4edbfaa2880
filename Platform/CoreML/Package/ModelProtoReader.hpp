#pragma once

#include "Platform/CoreML/Package/CoreMLModel.pb.h"

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace coreml::package {

/// Reads a model file (the protocol-buffer model.mlmodel of a package) and keeps only
/// what this runtime can compile: an ML program of a known model format version.
///
/// Throws MLModelError: `damaged` when the bytes are not a valid model file (truncated,
/// a length past its end, a bad wire type, invalid UTF-8 in a name); `unsupported`, naming
/// what the file holds, for every other model kind (neural network, pipeline, ...), for
/// model format versions before ML programs or newer than this reader knows, for a program
/// version other than 1, and for any field inside the program that the schema does not declare
/// (unknown fields of the description are skipped), and for a program of more than
/// `kMaxOperations` operations (all functions and nested blocks together), a bound on the
/// work and memory one file can ask of the translator. `file` names the file in messages.
class ModelProtoReader {
public:
    static constexpr int kFirstVersion = 6;   ///< the first version with ML programs
    static constexpr int kLatestVersion = 10;
    static constexpr std::size_t kMaxOperations = 50000;

    static pb::Model read(std::string_view bytes, const std::filesystem::path& file);
    /// Reads the file and then read()s it. A file larger than a compiled program may be
    /// (mil::ProgramModel::kMaxProgramBytes; the binary form is the more compact) is refused as
    /// damaged before it is read.
    static pb::Model readFile(const std::filesystem::path& file);
};

}  // namespace coreml::package
