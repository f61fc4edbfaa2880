// Loading: both spellings of the text format, every construct of it, and load failures that
// tell a damaged model from an unsupported one.

#include "ModelTestSupport.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"
#include "tests/support/FifoInPlace.hpp"

#include "Platform/CoreML/Mil/Parser.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <fstream>

namespace coreml {
namespace {

using testing::TempFolder;

std::string program(const std::string& params, const std::string& body, const std::string& outputs,
                    const std::string& opset = "ios17") {
    return "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"3520.5.1\"}})]\n{\n    func main<" + opset +
           ">(" + params + ") {\n" + body + "\n        } -> (" + outputs + ");\n}\n";
}

TEST(MilParser, ReadsBothSpellingsOfLiterals) {
    struct Case {
        const char* text;
        double value;
    };
    // Each literal is bound to `y` of a mul; the result shows how it was read.
    const std::vector<Case> cases = {
        {"fp32(0x1.8p-3)", 0.1875},
        {"tensor<fp32, []>(0x1.8p-3)", 0.1875},
        {"fp32(-0x0p+0)", -0.0},
        {"fp32(0x1p-24)", 5.9604644775390625e-08},
        {"fp32(-0x1.5p-17)", -1.0013580322265625e-05},
        {"fp32(1e-5)", 1e-5},
        {"fp32(0.125)", 0.125},
        {"tensor<fp32, [1]>([0x1p+1])", 2.0},
        {"tensor<fp32, [1]>(0x1p+1)", 2.0},
        {"fp32(inf)", INFINITY},
        {"fp32(-inf)", -INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempFolder folder;
        const auto path = modelwriter::writeModelFolder(folder.path() / "m.mlmodelc",
                                     program("tensor<fp32, [1]> x", std::string("            tensor<fp32, [1]> y = mul(x = x, y = ") + c.text + ");", "y"));
        MLModel model(path);
        auto out = model.prediction(MLDictionaryFeatureProvider(
            std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1}, {1.0f})}}));
        const double got = (*out->featureValue("y")->multiArrayValue())[0];
        EXPECT_EQ(got, static_cast<double>(static_cast<float>(c.value)));
        EXPECT_EQ(std::signbit(got), std::signbit(c.value));
    }
}

TEST(MilParser, ParsesEveryConstructOfTheFormat) {
    const std::string text = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-version", "3402.4.1"}, {"k", "v \"quoted\""}})]
{
    // a comment
    func main<ios18>(tensor<fp16, [1, ?, 4]> h, state<tensor<fp16, [2, 4]>> cache) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"h", [1, 1, 4]}}), ("EnumeratedShapes", {{"a1", {{"h", [1, 1, 4]}}}, {"b2", {{"h", [1, 3, 4]}}}})))] {
            tensor<fp16, [1, ?, 2]> a, tensor<fp16, [1, ?, 2]> b = split(axis = int32(-1), num_splits = int32(2), x = h)[name = string("s")];
            write_state(data = c, input = cache);
            tensor<fp16, [1, ?, 4]> j = concat(axis = int32(-1), interleave = bool(false), values = (b, a));
        } -> (j);
    func other<ios17>() {
        } -> ();
}
)";
    const auto p = mil::parseProgram(text, "model.mil");
    EXPECT_EQ(p.version, "1.0");
    ASSERT_EQ(p.functions.size(), 2u);
    const auto& f = p.functions[0];
    EXPECT_EQ(f.opset, "ios18");
    ASSERT_EQ(f.parameters.size(), 2u);
    EXPECT_EQ(f.parameters[0].type.shape, (std::vector<std::int64_t>{1, -1, 4}));
    EXPECT_EQ(f.parameters[1].type.kind, mil::Type::Kind::state);
    ASSERT_EQ(f.statements.size(), 3u);
    EXPECT_EQ(f.statements[0].outputs.size(), 2u);
    EXPECT_TRUE(f.statements[1].outputs.empty());
    EXPECT_EQ(f.statements[1].op, "write_state");
    EXPECT_EQ(f.statements[2].input("values")->items.size(), 2u);
    EXPECT_NE(f.attribute("FlexibleShapeInformation"), nullptr);
    EXPECT_EQ(p.attributes[0].second.value.items[1].items[1].text, "v \"quoted\"");
    EXPECT_EQ(p.functions[1].name, "other");
}

// Weights written as text run to millions of numbers: the parsed program must cost about what the
// text does, not an element record per number.
TEST(MilParser, HoldsNumberListsCompactly) {
    constexpr int count = 1000000;
    std::string numbers;
    for (int k = 0; k < count; ++k) numbers += k % 2 ? "0x1.8p+1, " : "-7, ";
    numbers += "1";
    const std::string text = program("tensor<fp32, [1]> x", "            tensor<fp32, [" + std::to_string(count + 1) +
                                                               "]> w = const()[val = tensor<fp32, [" + std::to_string(count + 1) + "]>([" + numbers + "])];", "x");
    const std::size_t before = mallinfo2().uordblks;
    const auto p = mil::parseProgram(text, "model.mil");
    const std::size_t held = mallinfo2().uordblks - before;

    const auto& value = p.functions[0].statements[0].attribute("val")->value;
    ASSERT_EQ(value.numbers.size(), static_cast<std::size_t>(count + 1));
    EXPECT_EQ(value.numbers[0], -7.0);
    EXPECT_EQ(value.numbers[1], 3.0);
    EXPECT_TRUE(value.items.empty());
    EXPECT_LT(held, text.size() * 2) << "held " << held << " bytes for " << text.size() << " bytes of text";

    // A list that is not all numbers keeps every entry, in order.
    const auto mixed = mil::parseProgram(program("tensor<fp32, [1]> x", "            tensor<fp32, [1]> y = f(v = tuple<int32, string, fp32>([4, \"a\", 0x1p-1]));", "y"),
                                         "model.mil");
    const auto& items = mixed.functions[0].statements[0].input("v")->literal->value.items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].integer, 4);
    EXPECT_EQ(items[1].text, "a");
    EXPECT_EQ(items[2].number, 0.5);
}

TEST(MilParser, DescribesFlexibleInputs) {
    TempFolder folder;
    const auto path = modelwriter::writeModelFolder(folder.path() / "m.mlmodelc", R"(program(1.3)
{
    func main<ios17>(tensor<fp32, [1, ?]> x) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 2]}}), ("EnumeratedShapes", {{"k1", {{"x", [1, 2]}}}, {"k2", {{"x", [1, 5]}}}})))] {
            tensor<fp32, [1, ?]> y = relu(x = x);
        } -> (y);
}
)");
    MLModel model(path);
    const auto& c = *model.modelDescription().inputDescriptionsByName.at("x").multiArrayConstraint;
    EXPECT_EQ(c.shape, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(c.shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
    EXPECT_EQ(c.shapeConstraint.enumeratedShapes.size(), 2u);
    auto run = [&](std::int64_t n) {
        return model.prediction(MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"x", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, n}, MLMultiArrayDataType::float32)}}));
    };
    EXPECT_NO_THROW(run(5));
    EXPECT_THROW(run(3), MLModelError);
}

TEST(ModelLoading, SelectsFunctionsByName) {
    const auto folder = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "coreml" / "two_functions.mlmodelc";
    MLModelConfiguration configuration;
    configuration.functionName = "plus_one";
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    MLModel model(folder, configuration);
    EXPECT_EQ(model.modelDescription().functionNames, (std::vector<std::string>{"main", "plus_one"}));
    EXPECT_EQ(model.configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    auto out = model.prediction(MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", testing::floatArray({1, 2}, {1, 2})}}));
    EXPECT_EQ(testing::valuesOf(*out->featureValue("y")->multiArrayValue()), (std::vector<double>{2, 3}));
    configuration.functionName = "missing";
    EXPECT_THROW(MLModel(folder, configuration), MLModelError);
}

TEST(ModelLoading, FailuresNameTheirCauseAndKind) {
    modelwriter::WeightFileWriter blobs;
    const auto offset = blobs.addFloats({1, 2, 3, 4});
    const auto weights = blobs.bytes();
    auto truncated = weights;
    truncated.resize(static_cast<std::size_t>(offset) + 70);
    const std::string weightConst = "            tensor<fp32, [4]> w = const()[name = string(\"w\"), val = tensor<fp32, [4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                                    std::to_string(offset) + ")))];\n            tensor<fp32, [4]> y = add(x = x, y = w);";
    std::string millionAxes = "1";
    for (int k = 1; k < 1000000; ++k) millionAxes += ", 1";
    struct Case {
        const char* name;
        std::string mil;
        std::vector<std::uint8_t> weights;
        MLModelError::Code code;
        const char* mention;
    };
    const std::vector<Case> cases = {
        {"unknown operation", program("tensor<fp32, [4]> x", "            tensor<fp32, [4]> y = frobnicate(x = x);", "y"), {},
         MLModelError::Code::unsupported, "frobnicate"},
        {"nested blocks", program("tensor<fp32, [4]> x", "            tensor<fp32, [4]> y = cond(pred = p)[name = string(\"c\")] { };", "y"), {},
         MLModelError::Code::unsupported, "nested blocks"},
        {"syntax error with line", program("tensor<fp32, [4]> x", "            tensor<fp32, [4]> y = relu(x = x)", "y"), {},
         MLModelError::Code::damaged, "model.mil:6: expected ';'"},
        {"undefined name", program("tensor<fp32, [4]> x", "            tensor<fp32, [4]> y = relu(x = z);", "y"), {},
         MLModelError::Code::damaged, "'z'"},
        {"truncated weight file", program("tensor<fp32, [4]> x", weightConst, "y"), truncated, MLModelError::Code::damaged, "weight.bin"},
        {"missing weight file", program("tensor<fp32, [4]> x", weightConst, "y"), {}, MLModelError::Code::fileNotFound, "weight.bin"},
        {"weight path outside the folder",
         program("tensor<fp32, [4]> x", "            tensor<fp32, [4]> w = const()[val = tensor<fp32, [4]>(BLOBFILE(path = string(\"@model_path/../x.bin\"), offset = uint64(64)))];", "x"),
         {}, MLModelError::Code::damaged, "leaves the model folder"},
        {"shape and count mismatch",
         program("tensor<fp32, [4]> x", "            tensor<fp32, [3]> w = const()[val = tensor<fp32, [3]>([0x1p+0, 0x1p+0])];", "x"), {},
         MLModelError::Code::damaged, "holds 2 values"},
        {"not a program", "hello", {}, MLModelError::Code::damaged, "model.mil:1"},
        // A damaged file's control bytes are shown as escapes, not put raw into the message.
        {"NUL byte", std::string("program\0", 8) + std::string(1000, '\0'), {}, MLModelError::Code::damaged,
         "model.mil:1: unexpected character '\\x00'"},
        {"stray byte that is no UTF-8", "program\xFF", {}, MLModelError::Code::damaged, "unexpected character '\\xFF'"},
        {"hostile nesting", program("tensor<fp32, [1]> x", "            tensor<fp32, [1]> y = mul(x = x, y = tensor<fp32, [1]>(" +
                                                              std::string(100000, '[') + "));", "y"),
         {}, MLModelError::Code::damaged, "nested too deeply"},
        {"state larger than the machine",
         "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x, state<tensor<fp16, [65536, 65536, 64]>> s) {\n"
         "            tensor<fp32, [1]> y = relu(x = x);\n        } -> (y);\n}\n",
         {}, MLModelError::Code::unsupported, "GB of memory of this machine"},
        {"states together larger than the machine",
         "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x, state<tensor<fp16, [1024, 1024]>> a, "
         "state<tensor<fp16, [9223372036854775807]>> b) {\n"
         "            tensor<fp32, [1]> y = relu(x = x);\n        } -> (y);\n}\n",
         {}, MLModelError::Code::damaged, "too large"},
        {"declared tensor larger than the machine",
         program("tensor<fp32, [4]> x", "            tensor<fp32, [4, 1099511627776]> y = tile(x = x, reps = tensor<int32, [1]>([1]));", "y"),
         {}, MLModelError::Code::unsupported, "GB of memory of this machine"},
        {"error about a literal with a million axes stays short",
         program("tensor<fp32, [1]> x", "            tensor<fp32, [1]> y = mul(x = x, y = tensor<fp32, [" + millionAxes + "]>([0x1p+0, 0x1p+0]));", "y"),
         {}, MLModelError::Code::damaged, "more axes"},
        {"error about a string argument of 100,000 characters stays short",
         program("tensor<fp32, [1, 4]> x", "            tensor<fp32, [1, 6]> y = pad(x = x, pad = tensor<int32, [2]>([1, 1]), mode = string(\"" +
                                                std::string(100000, 'm') + "\"));", "y"),
         {}, MLModelError::Code::unsupported, "pad mode"},
        {"axis out of range at load", program("tensor<fp32, [4]> x", "            tensor<fp32, [4]> c = const()[val = tensor<fp32, [4]>([0x1p+0, 0x1p+0, 0x1p+0, 0x1p+0])];\n"
                                                                     "            tensor<fp32, [4]> y = softmax(x = c, axis = int32(3));", "y"),
         {}, MLModelError::Code::damaged, "out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto path = modelwriter::writeModelFolder(folder.path() / "m.mlmodelc", c.mil, c.weights);
        try {
            MLModel model(path);
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.code(), c.code) << e.description();
            EXPECT_NE(e.description().find(c.mention), std::string::npos) << e.description().substr(0, 500);
            EXPECT_LT(e.description().size(), 1000u);
            EXPECT_FALSE(e.filePath().empty());
        }
    }
}

// A FIFO in place of a file the load opens (a mistake, or a trap) fails the load at once with a
// damaged-model error that names it, instead of waiting for a writer that never comes; in place
// of the optional metadata it is passed over.
TEST(ModelLoading, AModelFileThatIsAFifoFailsTheLoadAtOnce) {
    const struct {
        const char* file;
        bool loads;
    } cases[] = {{"model.mil", false}, {"weights/weight.bin", false}, {"metadata.json", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempFolder folder;
        modelwriter::WeightFileWriter blobs;
        const auto offset = blobs.addFloats({1, 2, 3, 4});
        const auto path = modelwriter::writeModelFolder(
            folder.path() / "m.mlmodelc",
            program("tensor<fp32, [4]> x",
                    "            tensor<fp32, [4]> w = const()[name = string(\"w\"), val = tensor<fp32, [4]>(BLOBFILE(path = "
                    "string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) +
                        ")))];\n            tensor<fp32, [4]> y = add(x = x, y = w);",
                    "y"),
            blobs.bytes());
        const std::string outcome = testing_support::outcomeWithFifoAt(path / c.file, [&]() -> std::string {
            try {
                MLModel model(path);
                return "loaded";
            } catch (const MLModelError& e) {
                return e.isDamaged() ? e.description() : "not damaged: " + e.description();
            }
        });
        if (c.loads) {
            EXPECT_EQ(outcome, "loaded");
        } else {
            EXPECT_NE(outcome.find((path / c.file).string() + ": not a regular file"), std::string::npos) << outcome;
        }
    }
}

TEST(ModelLoading, RefusesFoldersThatAreNotPrograms) {
    TempFolder folder;
    try {
        MLModel model(folder.path() / "absent.mlmodelc");
        ADD_FAILURE();
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.code(), MLModelError::Code::fileNotFound);
        EXPECT_TRUE(e.isDamaged());
    }
    const auto network = folder.path() / "nn.mlmodelc";
    std::filesystem::create_directories(network);
    std::ofstream(network / "model.espresso.net") << "{}";
    try {
        MLModel model(network);
        ADD_FAILURE();
    } catch (const MLModelError& e) {
        EXPECT_TRUE(e.isUnsupported());
        EXPECT_FALSE(e.isDamaged());
    }
}

}  // namespace
}  // namespace coreml
