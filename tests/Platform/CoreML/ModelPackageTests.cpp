// Model packages (.mlpackage) compiled on the device: every package fixture predicts what its
// compiled twin predicts, other model kinds and damaged packages are refused with a reason, and
// mutated model files fail with an error, never a crash.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/ModelFolder.hpp"

#include "Platform/CoreML/Package/CoreMLModel.pb.h"
#include "Platform/CoreML/Package/ModelProtoReader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>

namespace coreml {
namespace {

namespace pb = package::pb;
using testing::TempFolder;

const std::filesystem::path kFixtures = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "coreml";

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// A copy of a fixture package in `folder`; returns its path.
std::filesystem::path copyPackage(const std::string& name, const std::filesystem::path& folder) {
    const auto target = folder / (name + ".mlpackage");
    std::filesystem::copy(kFixtures / (name + ".mlpackage"), target, std::filesystem::copy_options::recursive);
    return target;
}

std::filesystem::path modelFileOf(const std::filesystem::path& package) {
    return package / "Data" / "com.apple.CoreML" / "model.mlmodel";
}

/// Removes the private folder that compileModel made around its result.
struct Compiled {
    explicit Compiled(const std::filesystem::path& model) : path(MLModel::compileModel(model)) {}
    ~Compiled() {
        std::error_code ec;
        std::filesystem::remove_all(path.parent_path(), ec);
    }
    std::filesystem::path path;
};

std::vector<std::string> packageFixtures() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) {
        if (entry.path().extension() == ".mlpackage") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PackageTwin : public ::testing::TestWithParam<std::string> {};

TEST_P(PackageTwin, PredictsWhatItsCompiledTwinPredictsWithoutThePackage) {
    TempFolder temp;
    const auto package = copyPackage(GetParam(), temp.path());
    Compiled compiled(package);
    std::filesystem::remove_all(package);
    EXPECT_EQ(compiled.path.filename(), GetParam() + ".mlmodelc");

    MLModel model(compiled.path);
    MLModel twin(kFixtures / (GetParam() + ".mlmodelc"));
    const auto& d = model.modelDescription();
    const auto& t = twin.modelDescription();
    EXPECT_EQ(d.inputNames, t.inputNames);
    EXPECT_EQ(d.outputNames, t.outputNames);
    EXPECT_EQ(d.stateNames, t.stateNames);
    EXPECT_EQ(d.functionNames, t.functionNames);
    EXPECT_EQ(d.defaultFunctionName, t.defaultFunctionName);
    for (const auto& name : t.inputNames) {
        const auto& mine = *d.inputDescriptionsByName.at(name).multiArrayConstraint;
        const auto& theirs = *t.inputDescriptionsByName.at(name).multiArrayConstraint;
        EXPECT_EQ(mine.dataType, theirs.dataType) << name;
        EXPECT_EQ(mine.shape, theirs.shape) << name;
        EXPECT_EQ(mine.shapeConstraint.type, theirs.shapeConstraint.type) << name;
        EXPECT_EQ(mine.shapeConstraint.sizeRangeForDimension, theirs.shapeConstraint.sizeRangeForDimension) << name;
    }
    testing::expectFixtureOutputs(model, kFixtures / (GetParam() + ".json"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PackageTwin, ::testing::ValuesIn(packageFixtures()),
                         [](const auto& info) { return info.param; });

TEST(ModelPackage, EveryFunctionOfAMultiFunctionPackageRuns) {
    TempFolder temp;
    Compiled compiled(copyPackage("two_functions", temp.path()));
    MLModelConfiguration configuration;
    configuration.functionName = "plus_one";
    MLModel model(compiled.path, configuration);
    const auto result = model.prediction(MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, 5}, {1, 2, 3, 4, 5})}}));
    EXPECT_EQ(testing::valuesOf(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{2, 3, 4, 5, 6}));
}

// z = x + y for fp32 [1, 4], as a converter writes it with deterministic map order.
const std::vector<std::uint8_t> kAddModel = {
    0x08, 0x08, 0x12, 0x33, 0x0a, 0x0f, 0x0a, 0x01, 0x78, 0x1a, 0x0a, 0x2a, 0x08, 0x0a, 0x02, 0x01, 0x04, 0x10, 0xa0, 0x80,
    0x04, 0x0a, 0x0f, 0x0a, 0x01, 0x79, 0x1a, 0x0a, 0x2a, 0x08, 0x0a, 0x02, 0x01, 0x04, 0x10, 0xa0, 0x80, 0x04, 0x52, 0x0f,
    0x0a, 0x01, 0x7a, 0x1a, 0x0a, 0x2a, 0x08, 0x0a, 0x02, 0x01, 0x04, 0x10, 0xa0, 0x80, 0x04, 0xb2, 0x1f, 0xaa, 0x01, 0x08,
    0x01, 0x12, 0xa5, 0x01, 0x0a, 0x04, 0x6d, 0x61, 0x69, 0x6e, 0x12, 0x9c, 0x01, 0x0a, 0x17, 0x0a, 0x01, 0x78, 0x12, 0x12,
    0x0a, 0x10, 0x08, 0x0b, 0x10, 0x02, 0x1a, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x1a, 0x04, 0x0a, 0x02, 0x08, 0x04, 0x0a, 0x17,
    0x0a, 0x01, 0x79, 0x12, 0x12, 0x0a, 0x10, 0x08, 0x0b, 0x10, 0x02, 0x1a, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x1a, 0x04, 0x0a,
    0x02, 0x08, 0x04, 0x12, 0x07, 0x43, 0x6f, 0x72, 0x65, 0x4d, 0x4c, 0x37, 0x1a, 0x5f, 0x0a, 0x07, 0x43, 0x6f, 0x72, 0x65,
    0x4d, 0x4c, 0x37, 0x12, 0x54, 0x12, 0x01, 0x7a, 0x1a, 0x4f, 0x0a, 0x03, 0x61, 0x64, 0x64, 0x12, 0x0a, 0x0a, 0x01, 0x78,
    0x12, 0x05, 0x0a, 0x03, 0x0a, 0x01, 0x78, 0x12, 0x0a, 0x0a, 0x01, 0x79, 0x12, 0x05, 0x0a, 0x03, 0x0a, 0x01, 0x79, 0x1a,
    0x17, 0x0a, 0x01, 0x7a, 0x12, 0x12, 0x0a, 0x10, 0x08, 0x0b, 0x10, 0x02, 0x1a, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x1a, 0x04,
    0x0a, 0x02, 0x08, 0x04, 0x2a, 0x17, 0x0a, 0x04, 0x6e, 0x61, 0x6d, 0x65, 0x12, 0x0f, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x02,
    0x1a, 0x07, 0x0a, 0x05, 0x22, 0x03, 0x0a, 0x01, 0x7a};

/// A package around `modelBytes` (no weights), with the usual manifest.
std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& modelBytes,
                                   const std::string& manifest = "") {
    const auto package = folder / "Model.mlpackage";
    std::filesystem::create_directories(package / "Data" / "com.apple.CoreML" / "weights");
    writeBytes(modelFileOf(package), modelBytes);
    writeBytes(package / "Manifest.json",
               manifest.empty() ? R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "AB12",
                   "itemInfoEntries": {"ab12": {"author": "com.apple.CoreML", "description": "Core ML model file",
                   "name": "model.mlmodel", "path": "com.apple.CoreML/model.mlmodel"}}})"
                                : manifest);
    return package;
}

TEST(ModelPackage, ReadsTheConverterBytesOfAnAddition) {
    TempFolder temp;
    const auto package = writePackage(temp.path(), std::string(kAddModel.begin(), kAddModel.end()));
    Compiled compiled(package);
    MLModel model(compiled.path);
    EXPECT_EQ(model.modelDescription().inputNames, (std::vector<std::string>{"x", "y"}));
    const auto result = model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"x", testing::floatArray({1, 4}, {1, 2, 3, 4})}, {"y", testing::floatArray({1, 4}, {0.5f, -2, 30, 0})}}));
    EXPECT_EQ(testing::valuesOf(*result->featureValue("z")->multiArrayValue()), (std::vector<double>{1.5, 0, 33, 4}));
}

TEST(ModelPackage, ACompiledFolderIsCheckedAndCopied) {
    Compiled compiled(kFixtures / "lstm_step.mlmodelc");
    EXPECT_NE(compiled.path, kFixtures / "lstm_step.mlmodelc");
    MLModel model(compiled.path);
    testing::expectFixtureOutputs(model, kFixtures / "lstm_step.json");

    TempFolder temp;
    const auto broken = modelwriter::writeModelFolder(temp.path() / "broken.mlmodelc", "program(1.3) { func main<ios17>(");
    try {
        MLModel::compileModel(broken);
        FAIL() << "compiled a damaged folder";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.code(), MLModelError::Code::damaged);
    }
}

pb::Model addModel() {
    pb::Model m;
    EXPECT_TRUE(m.ParseFromArray(kAddModel.data(), static_cast<int>(kAddModel.size())));
    return m;
}

pb::Block& addBlock(pb::Model& m) {
    return m.mutable_mlprogram()->mutable_functions()->at("main").mutable_block_specializations()->at("CoreML7");
}

struct Refusal {
    const char* name;
    std::function<void(pb::Model&)> change;
    MLModelError::Code code;
    const char* says;
};

TEST(ModelPackage, RefusesWhatIsNotACompilableProgramAndSaysWhatItHolds) {
    const std::vector<Refusal> cases = {
        {"neural network", [](pb::Model& m) { m.set_neuralnetwork("\x0a\x00"); }, MLModelError::Code::unsupported,
         "model type neuralNetwork (500)"},
        {"pipeline", [](pb::Model& m) { m.set_pipeline(""); }, MLModelError::Code::unsupported, "model type pipeline (202)"},
        {"before ML programs", [](pb::Model& m) { m.set_specificationversion(4); }, MLModelError::Code::unsupported,
         "model format version 4"},
        {"unknown version", [](pb::Model& m) { m.set_specificationversion(11); }, MLModelError::Code::unsupported,
         "model format version 11"},
        {"program version", [](pb::Model& m) { m.mutable_mlprogram()->set_version(2); }, MLModelError::Code::unsupported,
         "version 2"},
        {"image input",
         [](pb::Model& m) { m.mutable_description()->mutable_input(0)->mutable_type()->set_imagetype(""); },
         MLModelError::Code::unsupported, "feature 'x' is an image"},
        {"unknown field inside the program",
         [](pb::Model& m) {
             addBlock(m).mutable_operations(0)->GetReflection()->MutableUnknownFields(addBlock(m).mutable_operations(0))->AddVarint(9, 1);
         },
         MLModelError::Code::unsupported, "field 9 of Operation"},
        // Inside the values of maps, which are walked without reflection's copy of the map.
        {"unknown field inside an operation's argument",
         [](pb::Model& m) {
             auto& argument = addBlock(m).mutable_operations(0)->mutable_inputs()->at("y");
             argument.GetReflection()->MutableUnknownFields(&argument)->AddVarint(12, 1);
         },
         MLModelError::Code::unsupported, "field 12 of Argument"},
        {"nested block", [](pb::Model& m) { addBlock(m).mutable_operations(0)->add_blocks(); },
         MLModelError::Code::unsupported, "nested blocks"},
        {"name used before it is defined",
         [](pb::Model& m) {
             auto& args = *addBlock(m).mutable_operations(0)->mutable_inputs();
             args["y"].mutable_arguments(0)->set_name("later");
         },
         MLModelError::Code::damaged, "operation 'add' ('z'), parameter 'y': 'later' is used before it is defined"},
        {"opset without a block", [](pb::Model& m) { m.mutable_mlprogram()->mutable_functions()->at("main").set_opset("CoreML8"); },
         MLModelError::Code::damaged, "no block for its opset 'CoreML8'"},
        {"name that is not an identifier",
         [](pb::Model& m) { addBlock(m).mutable_operations(0)->mutable_outputs(0)->set_name("z = evil(x)"); },
         MLModelError::Code::damaged, "is not an identifier"},
        {"description of another type",
         [](pb::Model& m) {
             m.mutable_description()->mutable_input(1)->mutable_type()->mutable_multiarraytype()->set_datatype(65552);
         },
         MLModelError::Code::damaged, "feature 'y' is described as fp16"},
        {"rank and dimensions disagree",
         [](pb::Model& m) {
             m.mutable_mlprogram()->mutable_functions()->at("main").mutable_inputs(0)->mutable_type()->mutable_tensortype()->set_rank(3);
         },
         MLModelError::Code::damaged, "rank 3 has 2 dimensions"},
        {"undescribed input", [](pb::Model& m) { m.mutable_description()->mutable_input()->RemoveLast(); },
         MLModelError::Code::damaged, "input 'y' is missing from the description"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        pb::Model m = addModel();
        c.change(m);
        try {
            Compiled compiled(writePackage(temp.path(), m.SerializeAsString()));
            ADD_FAILURE() << "compiled " << c.name;
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(ModelPackage, RefusesDamagedManifestsAndWeights) {
    const std::string fp16ModelFile = readBytes(modelFileOf(kFixtures / "fp16_io.mlpackage"));
    auto withBlob = [&](const std::function<void(pb::Value::BlobFileValue&, pb::TensorType&)>& change) {
        pb::Model m;
        EXPECT_TRUE(m.ParseFromString(fp16ModelFile));
        auto& op = *m.mutable_mlprogram()->mutable_functions()->at("main").mutable_block_specializations()->at("CoreML6").mutable_operations(0);
        auto& value = op.mutable_attributes()->at("val");
        change(*value.mutable_blobfilevalue(), *value.mutable_type()->mutable_tensortype());
        return m.SerializeAsString();
    };
    auto withProgram = [&](const std::function<void(pb::Function&)>& change) {
        pb::Model m;
        EXPECT_TRUE(m.ParseFromString(fp16ModelFile));
        change(m.mutable_mlprogram()->mutable_functions()->at("main"));
        return m.SerializeAsString();
    };
    const std::string huge(100000, 'x');
    struct Case {
        const char* name;
        std::string manifest;       ///< replaces Manifest.json when not empty; "-" removes it
        std::string modelBytes;  ///< replaces the model file when not empty
        MLModelError::Code code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"newer package format", R"({"fileFormatVersion": "2.0.0", "rootModelIdentifier": "a", "itemInfoEntries": {}})", "",
         MLModelError::Code::unsupported, "package format 2.0.0"},
        {"root item missing", R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "a", "itemInfoEntries": {}})", "",
         MLModelError::Code::damaged, "root item 'a'"},
        {"item path leaves the package",
         R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "a", "itemInfoEntries": {"a": {"path": "../../etc/passwd"}}})",
         "", MLModelError::Code::damaged, "no path inside"},
        {"manifest not JSON", "{\"fileFormatVersion\": ", "", MLModelError::Code::damaged, "malformed JSON"},
        // Errors quote a file's text only in part, however long it is.
        {"manifest not JSON after a long text", "{\"fileFormatVersion\": \"" + huge, "", MLModelError::Code::damaged, "malformed JSON"},
        {"long version", R"({"fileFormatVersion": ")" + huge + R"(", "rootModelIdentifier": "a", "itemInfoEntries": {}})", "",
         MLModelError::Code::damaged, "is not of the form 1.0.0"},
        {"long root item", R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": ")" + huge + R"(", "itemInfoEntries": {}})", "",
         MLModelError::Code::damaged, "is not among the manifest's items"},
        {"long opset", "", withProgram([&](pb::Function& f) { f.set_opset(huge); }), MLModelError::Code::unsupported, "opset 'xxx"},
        // A program this large is refused before its operations are walked or translated.
        {"too many operations", "", withProgram([](pb::Function& f) {
             auto& block = f.mutable_block_specializations()->at("CoreML6");
             const pb::Operation first = block.operations(0);
             for (std::size_t k = block.operations_size(); k <= package::ModelProtoReader::kMaxOperations; ++k) *block.add_operations() = first;
         }),
         MLModelError::Code::unsupported, "operations, more than the 50000 this reader accepts"},
        {"manifest missing", "-", "", MLModelError::Code::damaged, "no readable Manifest.json"},
        {"weight type differs from the declaration", "",
         withBlob([](auto&, pb::TensorType& t) { t.set_datatype(11); }), MLModelError::Code::damaged,
         "does not match the declared type fp32"},
        {"weight offset past the end", "", withBlob([](auto& b, auto&) { b.set_offset(1 << 20); }),
         MLModelError::Code::damaged, "past the end"},
        {"weight file outside the model", "",
         withBlob([](auto& b, auto&) { b.set_filename("@model_path/../../Manifest.json"); }), MLModelError::Code::damaged,
         "not inside the model's folder"},
        {"weight file missing", "", withBlob([](auto& b, auto&) { b.set_filename("@model_path/weights/other.bin"); }),
         MLModelError::Code::fileNotFound, "other.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const auto package = copyPackage("fp16_io", temp.path());
        if (c.manifest == "-") {
            std::filesystem::remove(package / "Manifest.json");
        } else if (!c.manifest.empty()) {
            writeBytes(package / "Manifest.json", c.manifest);
        }
        if (!c.modelBytes.empty()) writeBytes(modelFileOf(package), c.modelBytes);
        try {
            Compiled compiled(package);
            ADD_FAILURE() << "compiled " << c.name;
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << std::string(e.what()).substr(0, 300);
            EXPECT_LT(std::strlen(e.what()), 1500u);
        }
        EXPECT_TRUE(std::filesystem::exists(package)) << "the package itself is left alone";
    }
}

/// Positions of the length prefixes of length-delimited fields, at every depth where the
/// payload itself reads as a message.
void lengthPrefixes(const std::string& bytes, std::size_t begin, std::size_t end, int depth, std::vector<std::size_t>& out) {
    auto varint = [&](std::size_t& p, std::uint64_t& v) {
        v = 0;
        for (int shift = 0; p < end && shift < 64; shift += 7) {
            const auto b = static_cast<std::uint8_t>(bytes[p++]);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    std::size_t p = begin;
    while (p < end) {
        std::uint64_t tag = 0;
        std::uint64_t value = 0;
        if (!varint(p, tag)) return;
        switch (tag & 7) {
            case 0:
                if (!varint(p, value)) return;
                break;
            case 1: p += 8; break;
            case 5: p += 4; break;
            case 2: {
                const std::size_t at = p;
                if (!varint(p, value) || value > end - p) return;
                out.push_back(at);
                if (depth < 12) lengthPrefixes(bytes, p, p + value, depth + 1, out);
                p += value;
                break;
            }
            default: return;
        }
    }
}

TEST(ModelPackage, MutatedModelFilesFailWithAnErrorAndNeverCrash) {
    std::mt19937 random(20261214);
    int refused = 0;
    int compiled = 0;
    for (const auto& name : packageFixtures()) {
        SCOPED_TRACE(name);
        const std::string original = readBytes(modelFileOf(kFixtures / (name + ".mlpackage")));
        std::vector<std::size_t> prefixes;
        lengthPrefixes(original, 0, original.size(), 0, prefixes);
        ASSERT_GT(prefixes.size(), 10u);
        TempFolder temp;
        const auto package = copyPackage(name, temp.path());
        for (int round = 0; round < 30; ++round) {
            std::string bytes = original;
            const int kind = round % 3;
            if (kind == 0) {
                bytes.resize(std::uniform_int_distribution<std::size_t>(0, original.size() - 1)(random));
            } else if (kind == 1) {
                const std::size_t at = prefixes[std::uniform_int_distribution<std::size_t>(0, prefixes.size() - 1)(random)];
                // A length far past everything that follows it; the varint it replaces is dropped.
                std::size_t end = at;
                while (static_cast<std::uint8_t>(bytes[end]) & 0x80) ++end;
                bytes.replace(at, end - at + 1, std::string("\xf0\xff\xff\xff\x07", 5));
            } else {
                for (int flips = 1 + round % 4; flips > 0; --flips) {
                    const std::size_t bit = std::uniform_int_distribution<std::size_t>(0, 8 * bytes.size() - 1)(random);
                    bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
                }
            }
            writeBytes(modelFileOf(package), bytes);
            try {
                Compiled result(package);
                // A flipped bit may land in a value and leave a valid program; it must still load or
                // be refused cleanly.
                EXPECT_EQ(kind, 2) << "a truncated or inflated model file compiled (round " << round << ")";
                ++compiled;
                try {
                    MLModel model(result.path);
                } catch (const MLModelError&) {
                }
            } catch (const MLModelError& e) {
                ++refused;
                EXPECT_TRUE(e.code() == MLModelError::Code::damaged || e.code() == MLModelError::Code::unsupported ||
                            e.code() == MLModelError::Code::fileNotFound)
                    << e.what();
            }
        }
    }
    std::cout << refused << " mutated model files refused, " << compiled << " compiled\n";
    EXPECT_GT(refused, 2 * compiled);
}

}  // namespace
}  // namespace coreml
