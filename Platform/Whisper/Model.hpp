#pragma once

#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Whisper/Int8Weights.hpp"

#include "Platform/Whisper/GgmlType.hpp"
#include "Platform/Whisper/Vocabulary.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace whisper {

/// A model file that cannot be used: which kind of fault, and a text that names what is wrong
/// and where.
enum class ModelFileErrorCase {
    unreadable,        // the file cannot be opened, mapped or read
    truncated,         // it ends before what it declares
    notAModel,         // not a ggml Whisper model file at all
    unsupported,       // a Whisper file of dimensions or types this runtime does not run
    damagedContents,   // mel filters, vocabulary or tensors that contradict the header or themselves
};

class ModelFileError : public foundation::CaseError<ModelFileErrorCase> {
public:
    ModelFileError(ModelFileErrorCase errorCase, const std::string& description) : CaseError(errorCase, description) {}
};

struct HyperParameters {
    int nVocab = 0;
    int nAudioCtx = 0;
    int nAudioState = 0;
    int nAudioHead = 0;
    int nAudioLayer = 0;
    int nTextCtx = 0;
    int nTextState = 0;
    int nTextHead = 0;
    int nTextLayer = 0;
    int nMels = 0;
    int fileType = 0;  // as stored: quantisation version * 1000 + file type
    GgmlType weightType = GgmlType::F16;
};

/// One tensor record. `ne` lists the dimensions innermost first; `bytes` points to the record's
/// data (in the mapped file, at any alignment, or to an aligned float copy). Small tensors (biases, norms, embeddings of positions, convolution
/// kernels) are converted to float at load, so they can be read through f32().
struct Tensor {
    std::string name;
    GgmlType type = GgmlType::F32;
    std::array<std::int64_t, 3> ne{1, 1, 1};
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::vector<float> converted;  // owns the values of tensors converted to float
    /// Half-float weights of the many-row products (encoder layers, cross-attention keys and
    /// values), converted once at load where products run in reduced precision (BF16, or int8
    /// without BF16 units, which also takes block-quantised weights where Int8Weights cannot run);
    /// their mapped values are then released, so the weights stay resident once. The convolution
    /// kernels (floats since load) are prepared too, and their floats then freed. The decoder's
    /// own half-float weights get a BF16 form for its prompts beside the stored one, which its
    /// one-token steps read.
    compute::PreparedWeights prepared;
    /// Weights of the same products stored in symmetric blocks of 32, repacked once at load
    /// where the processor has AVX-512 int8 dot-product units; their mapped blocks are released
    /// likewise.
    Int8Weights int8;

    std::int64_t cols() const { return ne[0]; }
    std::int64_t rows() const { return ne[1] * ne[2]; }
    std::size_t rowBytes() const { return whisper::rowBytes(type, static_cast<std::size_t>(ne[0])); }
    const std::uint8_t* row(std::int64_t i) const { return bytes + static_cast<std::size_t>(i) * rowBytes(); }
    const float* f32() const { return reinterpret_cast<const float*>(bytes); }
};

struct AttentionWeights {
    const Tensor* query = nullptr;
    const Tensor* queryBias = nullptr;
    const Tensor* key = nullptr;
    const Tensor* value = nullptr;
    const Tensor* valueBias = nullptr;
    const Tensor* out = nullptr;
    const Tensor* outBias = nullptr;
};

struct MlpWeights {
    const Tensor* normWeight = nullptr;
    const Tensor* normBias = nullptr;
    const Tensor* fc1 = nullptr;
    const Tensor* fc1Bias = nullptr;
    const Tensor* fc2 = nullptr;
    const Tensor* fc2Bias = nullptr;
};

struct EncoderLayer {
    const Tensor* attentionNormWeight = nullptr;
    const Tensor* attentionNormBias = nullptr;
    AttentionWeights attention;
    MlpWeights mlp;
};

struct DecoderLayer {
    const Tensor* attentionNormWeight = nullptr;
    const Tensor* attentionNormBias = nullptr;
    AttentionWeights attention;
    const Tensor* crossNormWeight = nullptr;
    const Tensor* crossNormBias = nullptr;
    AttentionWeights cross;
    MlpWeights mlp;
};

/// A Whisper model read from a legacy ggml ".bin" file. Every count and size in the file is
/// checked against the hyper-parameters and the file's length before it is used.
class Model {
public:
    /// The longest token string a file may store. Whisper's byte-pair tokens are a few dozen bytes
    /// at most, so a longer length is damage, refused before it is read into memory.
    static constexpr std::uint32_t maxTokenBytes = 1024;

    /// Reads and checks the whole file. Throws ModelFileError.
    static std::unique_ptr<Model> load(const std::filesystem::path& path);

    /// Checks that a file is a whole model without loading it: the header, the tensor table
    /// (names, types and shapes the hyper-parameters call for, each present once) and the file's
    /// size agree. Throws ModelFileError naming the first disagreement.
    static void check(const std::filesystem::path& path);

    /// Reads only the header, the mel filters and the vocabulary (for files without tensors).
    static std::unique_ptr<Model> loadWithoutTensors(const std::filesystem::path& path);

    const HyperParameters& hparams() const { return hparams_; }
    const Vocabulary& vocabulary() const { return vocabulary_; }
    /// n_mels x 201 filter weights, row-major by mel band.
    const std::vector<float>& melFilters() const { return melFilters_; }
    int melFftBins() const { return 201; }

    const Tensor* tensor(const std::string& name) const;
    std::size_t tensorCount() const { return tensors_.size(); }

    const Tensor& encoderPositions() const { return *encoderPositions_; }
    const Tensor& conv1Weight() const { return *conv1Weight_; }
    const Tensor& conv1Bias() const { return *conv1Bias_; }
    const Tensor& conv2Weight() const { return *conv2Weight_; }
    const Tensor& conv2Bias() const { return *conv2Bias_; }
    const std::vector<EncoderLayer>& encoderLayers() const { return encoderLayers_; }
    const Tensor& encoderNormWeight() const { return *encoderNormWeight_; }
    const Tensor& encoderNormBias() const { return *encoderNormBias_; }

    const Tensor& decoderPositions() const { return *decoderPositions_; }
    const Tensor& tokenEmbedding() const { return *tokenEmbedding_; }
    const std::vector<DecoderLayer>& decoderLayers() const { return decoderLayers_; }
    const Tensor& decoderNormWeight() const { return *decoderNormWeight_; }
    const Tensor& decoderNormBias() const { return *decoderNormBias_; }

private:
    class Reader;
    class Mapping;
    static std::unique_ptr<Model> read(const std::filesystem::path& path, bool withTensors);
    void readHeader(Reader& reader);
    void readTensors(Reader& reader);
    void forEachTensor(Reader& reader, const std::function<void(Tensor&, std::uint64_t bytes, bool toFloat)>& take) const;
    void bindTensors();
    void prepareProducts();

    std::shared_ptr<Mapping> mapping_;
    HyperParameters hparams_;
    Vocabulary vocabulary_;
    std::vector<float> melFilters_;
    std::map<std::string, Tensor> tensors_;

    const Tensor* encoderPositions_ = nullptr;
    const Tensor* conv1Weight_ = nullptr;
    const Tensor* conv1Bias_ = nullptr;
    const Tensor* conv2Weight_ = nullptr;
    const Tensor* conv2Bias_ = nullptr;
    std::vector<EncoderLayer> encoderLayers_;
    const Tensor* encoderNormWeight_ = nullptr;
    const Tensor* encoderNormBias_ = nullptr;
    const Tensor* decoderPositions_ = nullptr;
    const Tensor* tokenEmbedding_ = nullptr;
    std::vector<DecoderLayer> decoderLayers_;
    const Tensor* decoderNormWeight_ = nullptr;
    const Tensor* decoderNormBias_ = nullptr;
};

}  // namespace whisper
