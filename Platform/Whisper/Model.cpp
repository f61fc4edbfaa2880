#include "Platform/Whisper/Model.hpp"

#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/Foundation/RegularFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include <sys/mman.h>
#include <unistd.h>

namespace whisper {

namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml", stored little-endian as "lmgg"
constexpr int kFftBins = 201;
constexpr int kMaxNameLength = 256;
constexpr std::int64_t kMaxDimension = 1 << 24;

enum class Kind {
    Matrix,  // kept in the file's type, read row by row
    Float,   // converted to float at load
};

struct Expected {
    std::array<std::int64_t, 3> ne;
    Kind kind;
    bool seen = false;
};

std::map<std::string, Expected> expectedTensors(const HyperParameters& h) {
    std::map<std::string, Expected> e;
    const std::int64_t s = h.nAudioState;
    const std::int64_t mlp = 4 * s;
    auto vec = [&](const std::string& name, std::int64_t n) { e[name] = {{n, 1, 1}, Kind::Float}; };
    auto mat = [&](const std::string& name, std::int64_t in, std::int64_t out) { e[name] = {{in, out, 1}, Kind::Matrix}; };
    auto attention = [&](const std::string& p) {
        mat(p + ".query.weight", s, s);
        vec(p + ".query.bias", s);
        mat(p + ".key.weight", s, s);
        mat(p + ".value.weight", s, s);
        vec(p + ".value.bias", s);
        mat(p + ".out.weight", s, s);
        vec(p + ".out.bias", s);
    };
    auto block = [&](const std::string& p) {
        vec(p + ".attn_ln.weight", s);
        vec(p + ".attn_ln.bias", s);
        attention(p + ".attn");
        vec(p + ".mlp_ln.weight", s);
        vec(p + ".mlp_ln.bias", s);
        mat(p + ".mlp.0.weight", s, mlp);
        vec(p + ".mlp.0.bias", mlp);
        mat(p + ".mlp.2.weight", mlp, s);
        vec(p + ".mlp.2.bias", s);
    };
    e["encoder.positional_embedding"] = {{s, h.nAudioCtx, 1}, Kind::Float};
    e["encoder.conv1.weight"] = {{3, h.nMels, s}, Kind::Float};
    e["encoder.conv1.bias"] = {{1, s, 1}, Kind::Float};
    e["encoder.conv2.weight"] = {{3, s, s}, Kind::Float};
    e["encoder.conv2.bias"] = {{1, s, 1}, Kind::Float};
    for (int l = 0; l < h.nAudioLayer; ++l) {
        block("encoder.blocks." + std::to_string(l));
    }
    vec("encoder.ln_post.weight", s);
    vec("encoder.ln_post.bias", s);
    e["decoder.positional_embedding"] = {{s, h.nTextCtx, 1}, Kind::Float};
    mat("decoder.token_embedding.weight", s, h.nVocab);
    for (int l = 0; l < h.nTextLayer; ++l) {
        const std::string p = "decoder.blocks." + std::to_string(l);
        block(p);
        vec(p + ".cross_attn_ln.weight", s);
        vec(p + ".cross_attn_ln.bias", s);
        attention(p + ".cross_attn");
    }
    vec("decoder.ln.weight", s);
    vec("decoder.ln.bias", s);
    return e;
}

std::string shapeText(const std::array<std::int64_t, 3>& ne) {
    return "[" + std::to_string(ne[0]) + ", " + std::to_string(ne[1]) + ", " + std::to_string(ne[2]) + "]";
}

}  // namespace

// The model file mapped read-only: the large matrices are used where they lie in the page cache,
// with no copy and no zero-filled memory (a 1.6 GB file loads in a fraction of a second when it
// is cached). The mapping keeps the file's data even if the file is renamed over or deleted.
class Model::Mapping {
public:
    explicit Mapping(const std::filesystem::path& path, std::uint64_t size) : size_(size) {
        if (size_ == 0) {
            return;
        }
        foundation::RegularFile file(path);
        if (!file.isOpen()) throw ModelFileError(ModelFileErrorCase::unreadable, file.problem());
        base_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.descriptor(), 0);
        if (base_ == MAP_FAILED) {
            base_ = nullptr;
            throw ModelFileError(ModelFileErrorCase::unreadable, "cannot map " + path.string() + ": " + std::strerror(errno));
        }
    }
    ~Mapping() {
        if (base_ != nullptr) {
            ::munmap(base_, size_);
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const std::uint8_t* at(std::uint64_t offset) const { return static_cast<const std::uint8_t*>(base_) + offset; }

    /// Lets the kernel drop the pages wholly inside [data, data + bytes): the data lives on in
    /// another form, and is read again from the file should it be needed.
    void release(const std::uint8_t* data, std::size_t bytes) const {
        static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto first = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t begin = (first + page - 1) / page * page;
        const std::uintptr_t end = (first + bytes) / page * page;
        if (end > begin) {
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
        }
    }

private:
    std::uint64_t size_ = 0;
    void* base_ = nullptr;
};

class Model::Reader {
public:
    explicit Reader(const std::filesystem::path& path) : path_(path) {
        foundation::RegularFile file(path);
        if (!file.isOpen()) throw ModelFileError(ModelFileErrorCase::unreadable, file.problem());
        remaining_ = file.size();
        file_ = ::fdopen(file.descriptor(), "rb");
        if (file_ == nullptr) {
            throw ModelFileError(ModelFileErrorCase::unreadable, "cannot read " + path.string() + ": " + std::strerror(errno));
        }
        file.release();  // the stream closes it
    }
    ~Reader() { std::fclose(file_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::uint64_t remaining() const { return remaining_; }
    std::uint64_t size() const { return offset_ + remaining_; }
    const std::filesystem::path& path() const { return path_; }

    void skip(std::uint64_t bytes) {
        if (bytes > remaining_) {
            throw ModelFileError(ModelFileErrorCase::truncated, "truncated file at offset " + std::to_string(offset_));
        }
        if (std::fseek(file_, static_cast<long>(offset_ + bytes), SEEK_SET) != 0) {
            throw ModelFileError(ModelFileErrorCase::unreadable, "seek error at offset " + std::to_string(offset_));
        }
        remaining_ -= bytes;
        offset_ += bytes;
    }
    std::uint64_t offset() const { return offset_; }

    void read(void* destination, std::uint64_t bytes, const char* what) {
        if (bytes > remaining_) {
            throw ModelFileError(ModelFileErrorCase::truncated, std::string("truncated file: ") + what + " needs " + std::to_string(bytes) +
                                 " bytes at offset " + std::to_string(offset_) + ", " + std::to_string(remaining_) +
                                 " left");
        }
        if (bytes > 0 && std::fread(destination, 1, bytes, file_) != bytes) {
            throw ModelFileError(ModelFileErrorCase::unreadable, std::string("read error in ") + what + " at offset " + std::to_string(offset_));
        }
        remaining_ -= bytes;
        offset_ += bytes;
    }

    std::int32_t readInt(const char* what) {
        std::uint8_t b[4];
        read(b, 4, what);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                         (static_cast<std::uint32_t>(b[2]) << 16) |
                                         (static_cast<std::uint32_t>(b[3]) << 24));
    }

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::uint64_t remaining_ = 0;
    std::uint64_t offset_ = 0;
};

std::unique_ptr<Model> Model::load(const std::filesystem::path& path) {
    return read(path, true);
}

std::unique_ptr<Model> Model::loadWithoutTensors(const std::filesystem::path& path) {
    return read(path, false);
}

std::unique_ptr<Model> Model::read(const std::filesystem::path& path, bool withTensors) {
    auto model = std::unique_ptr<Model>(new Model());
    Reader reader(path);
    model->readHeader(reader);
    if (withTensors) {
        model->readTensors(reader);
        model->bindTensors();
    }
    return model;
}

void Model::readHeader(Reader& reader) {
    const auto magic = static_cast<std::uint32_t>(reader.readInt("magic"));
    if (magic != kMagic) {
        throw ModelFileError(ModelFileErrorCase::notAModel, "bad magic: not a ggml Whisper model file");
    }
    HyperParameters& h = hparams_;
    h.nVocab = reader.readInt("n_vocab");
    h.nAudioCtx = reader.readInt("n_audio_ctx");
    h.nAudioState = reader.readInt("n_audio_state");
    h.nAudioHead = reader.readInt("n_audio_head");
    h.nAudioLayer = reader.readInt("n_audio_layer");
    h.nTextCtx = reader.readInt("n_text_ctx");
    h.nTextState = reader.readInt("n_text_state");
    h.nTextHead = reader.readInt("n_text_head");
    h.nTextLayer = reader.readInt("n_text_layer");
    h.nMels = reader.readInt("n_mels");
    h.fileType = reader.readInt("ftype");

    auto vocabulary = Vocabulary::forSize(h.nVocab);
    if (!vocabulary) {
        throw ModelFileError(ModelFileErrorCase::unsupported, "unsupported n_vocab " + std::to_string(h.nVocab) + " (expected 51864, 51865 or 51866)");
    }
    vocabulary_ = std::move(*vocabulary);
    if (h.nAudioCtx != 1500) {
        throw ModelFileError(ModelFileErrorCase::unsupported, "n_audio_ctx is " + std::to_string(h.nAudioCtx) + ", expected 1500");
    }
    if (h.nTextCtx < 16 || h.nTextCtx > 4096) {
        throw ModelFileError(ModelFileErrorCase::unsupported, "n_text_ctx " + std::to_string(h.nTextCtx) + " out of range");
    }
    if (h.nAudioState <= 0 || h.nAudioState > 8192 || h.nTextState != h.nAudioState) {
        throw ModelFileError(ModelFileErrorCase::unsupported, "bad state width: n_audio_state " + std::to_string(h.nAudioState) + ", n_text_state " +
                             std::to_string(h.nTextState));
    }
    auto checkHeads = [&](int heads, const char* what) {
        if (heads <= 0 || h.nAudioState % heads != 0) {
            throw ModelFileError(ModelFileErrorCase::unsupported, std::string(what) + " " + std::to_string(heads) + " does not divide the state width");
        }
    };
    checkHeads(h.nAudioHead, "n_audio_head");
    checkHeads(h.nTextHead, "n_text_head");
    if (h.nAudioLayer <= 0 || h.nAudioLayer > 128 || h.nTextLayer <= 0 || h.nTextLayer > 128) {
        throw ModelFileError(ModelFileErrorCase::unsupported, "layer counts out of range");
    }
    if (h.nMels != 80 && h.nMels != 128) {
        throw ModelFileError(ModelFileErrorCase::unsupported, "n_mels " + std::to_string(h.nMels) + " (expected 80 or 128)");
    }
    const auto weightType = h.fileType >= 0 ? weightTypeForFileType(h.fileType % 1000) : std::nullopt;
    if (!weightType) {
        throw ModelFileError(ModelFileErrorCase::unsupported, "bad ftype " + std::to_string(h.fileType));
    }
    h.weightType = *weightType;

    const int nMel = reader.readInt("mel filters n_mel");
    const int nFft = reader.readInt("mel filters n_fft");
    if (nMel != h.nMels || nFft != kFftBins) {
        throw ModelFileError(ModelFileErrorCase::damagedContents, "mel filter block is " + std::to_string(nMel) + " x " + std::to_string(nFft) +
                             ", expected " + std::to_string(h.nMels) + " x 201");
    }
    melFilters_.resize(static_cast<std::size_t>(nMel) * kFftBins);
    reader.read(melFilters_.data(), melFilters_.size() * sizeof(float), "mel filters");
    for (float f : melFilters_) {
        if (!std::isfinite(f)) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "mel filters hold a value that is not finite");
        }
    }

    const int stored = reader.readInt("vocabulary size");
    if (stored != vocabulary_.eot()) {
        throw ModelFileError(ModelFileErrorCase::damagedContents, "vocabulary block holds " + std::to_string(stored) + " tokens, expected " +
                             std::to_string(vocabulary_.eot()) + " for n_vocab " + std::to_string(h.nVocab));
    }
    std::vector<std::string> strings(static_cast<std::size_t>(stored));
    for (auto& s : strings) {
        const auto length = static_cast<std::uint32_t>(reader.readInt("token length"));
        if (length > reader.remaining()) {
            throw ModelFileError(ModelFileErrorCase::truncated, "truncated file: token string of " + std::to_string(length) + " bytes at offset " +
                                 std::to_string(reader.offset()));
        }
        if (length > maxTokenBytes) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "token string of " + std::to_string(length) + " bytes at offset " +
                                 std::to_string(reader.offset()) + ", more than the " + std::to_string(maxTokenBytes) + " a token may hold");
        }
        s.resize(length);
        reader.read(s.data(), length, "token string");
    }
    vocabulary_.setTokenBytes(std::move(strings));
}

// Walks the tensor table: checks each record's name, type and shape against what the
// hyper-parameters expect and its data against what is left of the file, hands it to `take`
// with the reader at its data (`take` moves the reader past it), and at the end checks that
// every expected tensor was there.
void Model::forEachTensor(Reader& reader, const std::function<void(Tensor&, std::uint64_t bytes, bool toFloat)>& take) const {
    auto expected = expectedTensors(hparams_);
    std::size_t present = 0;
    while (reader.remaining() > 0) {
        const int nDims = reader.readInt("tensor n_dims");
        const int nameLength = reader.readInt("tensor name length");
        const int typeCode = reader.readInt("tensor type");
        if (nDims < 1 || nDims > 3) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "tensor with " + std::to_string(nDims) + " dimensions at offset " +
                                 std::to_string(reader.offset() - 12));
        }
        if (nameLength < 1 || nameLength > kMaxNameLength) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "tensor name length " + std::to_string(nameLength) + " out of range");
        }
        Tensor tensor;
        for (int d = 0; d < nDims; ++d) {
            tensor.ne[static_cast<std::size_t>(d)] = reader.readInt("tensor dimension");
            if (tensor.ne[static_cast<std::size_t>(d)] < 1 || tensor.ne[static_cast<std::size_t>(d)] > kMaxDimension) {
                throw ModelFileError(ModelFileErrorCase::damagedContents, "tensor dimension " + std::to_string(tensor.ne[static_cast<std::size_t>(d)]) +
                                     " out of range");
            }
        }
        tensor.name.resize(static_cast<std::size_t>(nameLength));
        reader.read(tensor.name.data(), static_cast<std::uint64_t>(nameLength), "tensor name");
        const auto type = ggmlTypeFromCode(typeCode);
        if (!type) {
            throw ModelFileError(ModelFileErrorCase::unsupported, "tensor '" + tensor.name + "' has unsupported type " + std::to_string(typeCode));
        }
        tensor.type = *type;
        auto found = expected.find(tensor.name);
        if (found == expected.end()) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "unknown tensor '" + tensor.name + "'");
        }
        if (found->second.seen) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "tensor '" + tensor.name + "' appears twice");
        }
        found->second.seen = true;
        if (tensor.ne != found->second.ne) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "tensor '" + tensor.name + "' has shape " + shapeText(tensor.ne) + ", expected " +
                                 shapeText(found->second.ne));
        }
        if (tensor.ne[0] % static_cast<std::int64_t>(blockSize(tensor.type)) != 0) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "tensor '" + tensor.name + "' rows do not fill whole " +
                                 std::string(ggmlTypeName(tensor.type)) + " blocks");
        }
        const std::uint64_t bytes = static_cast<std::uint64_t>(tensor.rowBytes()) * static_cast<std::uint64_t>(tensor.rows());
        if (bytes > reader.remaining()) {
            throw ModelFileError(ModelFileErrorCase::truncated, "truncated file: tensor '" + tensor.name + "' needs " + std::to_string(bytes) +
                                 " bytes, " + std::to_string(reader.remaining()) + " left");
        }
        take(tensor, bytes, found->second.kind == Kind::Float);
        ++present;
    }
    for (const auto& [name, e] : expected) {
        if (!e.seen) {
            throw ModelFileError(ModelFileErrorCase::damagedContents, "missing tensor '" + name + "' (" + std::to_string(present) + " of " +
                                 std::to_string(expected.size()) + " present)");
        }
    }
}

void Model::check(const std::filesystem::path& path) {
    Model model;
    Reader reader(path);
    model.readHeader(reader);
    model.forEachTensor(reader, [&](Tensor&, std::uint64_t bytes, bool) { reader.skip(bytes); });
}

void Model::readTensors(Reader& reader) {
    mapping_ = std::make_shared<Mapping>(reader.path(), reader.size());
    forEachTensor(reader, [&](Tensor& tensor, std::uint64_t bytes, bool toFloat) {
        tensor.bytes = mapping_->at(reader.offset());
        tensor.size = static_cast<std::size_t>(bytes);
        reader.skip(bytes);
        const std::uint8_t* const stored = tensor.bytes;
        if (tensor.type == GgmlType::F32) {
            // Float data is used in place by SGEMM and vector code: give it an aligned copy.
            tensor.converted.resize(tensor.size / sizeof(float));
            std::memcpy(tensor.converted.data(), tensor.bytes, tensor.size);
            tensor.bytes = reinterpret_cast<const std::uint8_t*>(tensor.converted.data());
        } else if (toFloat) {
            tensor.converted.resize(static_cast<std::size_t>(tensor.ne[0] * tensor.rows()));
            for (std::int64_t r = 0; r < tensor.rows(); ++r) {
                dequantizeRow(tensor.type, tensor.row(r), tensor.converted.data() + r * tensor.ne[0],
                              static_cast<std::size_t>(tensor.ne[0]));
            }
            tensor.bytes = reinterpret_cast<const std::uint8_t*>(tensor.converted.data());
            tensor.size = tensor.converted.size() * sizeof(float);
            tensor.type = GgmlType::F32;
        }
        if (tensor.bytes != stored) {
            // The copy is what is read from now on: a float file is not resident twice.
            mapping_->release(stored, static_cast<std::size_t>(bytes));
        }
        if (tensor.type == GgmlType::F32) {
            const float* values = tensor.f32();
            const std::size_t count = tensor.size / sizeof(float);
            for (std::size_t i = 0; i < count; ++i) {
                if (!std::isfinite(values[i])) {
                    throw ModelFileError(ModelFileErrorCase::damagedContents, "tensor '" + tensor.name + "' holds a value that is not finite");
                }
            }
        }
        std::string name = tensor.name;
        tensors_.emplace(std::move(name), std::move(tensor));
    });
}

const Tensor* Model::tensor(const std::string& name) const {
    const auto found = tensors_.find(name);
    return found == tensors_.end() ? nullptr : &found->second;
}

void Model::bindTensors() {
    auto get = [&](const std::string& name) { return &tensors_.at(name); };
    auto attention = [&](const std::string& p) {
        AttentionWeights a;
        a.query = get(p + ".query.weight");
        a.queryBias = get(p + ".query.bias");
        a.key = get(p + ".key.weight");
        a.value = get(p + ".value.weight");
        a.valueBias = get(p + ".value.bias");
        a.out = get(p + ".out.weight");
        a.outBias = get(p + ".out.bias");
        return a;
    };
    auto mlp = [&](const std::string& p) {
        MlpWeights m;
        m.normWeight = get(p + ".mlp_ln.weight");
        m.normBias = get(p + ".mlp_ln.bias");
        m.fc1 = get(p + ".mlp.0.weight");
        m.fc1Bias = get(p + ".mlp.0.bias");
        m.fc2 = get(p + ".mlp.2.weight");
        m.fc2Bias = get(p + ".mlp.2.bias");
        return m;
    };
    encoderPositions_ = get("encoder.positional_embedding");
    conv1Weight_ = get("encoder.conv1.weight");
    conv1Bias_ = get("encoder.conv1.bias");
    conv2Weight_ = get("encoder.conv2.weight");
    conv2Bias_ = get("encoder.conv2.bias");
    for (int l = 0; l < hparams_.nAudioLayer; ++l) {
        const std::string p = "encoder.blocks." + std::to_string(l);
        EncoderLayer layer;
        layer.attentionNormWeight = get(p + ".attn_ln.weight");
        layer.attentionNormBias = get(p + ".attn_ln.bias");
        layer.attention = attention(p + ".attn");
        layer.mlp = mlp(p);
        encoderLayers_.push_back(layer);
    }
    encoderNormWeight_ = get("encoder.ln_post.weight");
    encoderNormBias_ = get("encoder.ln_post.bias");
    decoderPositions_ = get("decoder.positional_embedding");
    tokenEmbedding_ = get("decoder.token_embedding.weight");
    for (int l = 0; l < hparams_.nTextLayer; ++l) {
        const std::string p = "decoder.blocks." + std::to_string(l);
        DecoderLayer layer;
        layer.attentionNormWeight = get(p + ".attn_ln.weight");
        layer.attentionNormBias = get(p + ".attn_ln.bias");
        layer.attention = attention(p + ".attn");
        layer.crossNormWeight = get(p + ".cross_attn_ln.weight");
        layer.crossNormBias = get(p + ".cross_attn_ln.bias");
        layer.cross = attention(p + ".cross_attn");
        layer.mlp = mlp(p);
        decoderLayers_.push_back(layer);
    }
    decoderNormWeight_ = get("decoder.ln.weight");
    decoderNormBias_ = get("decoder.ln.bias");
    prepareProducts();
}

void Model::prepareProducts() {
    // BF16 where the processor has the units, else int8 (both through PreparedWeights), unless
    // the process is held to fp32.
    if (!compute::reducedPrecisionProducts() && !compute::int8Products()) {
        return;
    }
    std::vector<Tensor*> weights;
    // Symmetric blocks (q8_0, q5_0, q4_0) keep their own scales on AVX-512 VNNI (Int8Weights);
    // elsewhere they are widened to floats and prepared as half floats are (int8 per output
    // column without BF16 units), which rounds each weight once more, to a 127th of its column's
    // largest, far finer than the blocks' own 5 or 4 bits.
    const bool int8 = Int8Weights::available();
    auto add = [&](const Tensor* t) {
        if (t != nullptr && t->prepared.empty() && t->int8.empty() &&
            (t->type == GgmlType::F16 || t->type == GgmlType::F32 || Int8Weights::packs(t->type))) {
            weights.push_back(const_cast<Tensor*>(t));
        }
    };
    auto attention = [&](const AttentionWeights& a, bool all) {
        if (all) {
            add(a.query);
            add(a.out);
        }
        add(a.key);
        add(a.value);
    };
    for (const EncoderLayer& layer : encoderLayers_) {
        attention(layer.attention, true);
        add(layer.mlp.fc1);
        add(layer.mlp.fc2);
    }
    // The cross-attention keys and values see every encoder frame.
    for (const DecoderLayer& layer : decoderLayers_) {
        attention(layer.cross, false);
    }
    // The decoder's own products have a few rows per step and read the half floats directly, as
    // they are stored, in fp32; a prompt's many rows (earlier text and the start sequence) go
    // through a reduced form made beside them (BF16, or int8 without BF16 units). Half floats only: the steps need the stored form kept.
    std::vector<Tensor*> prompt;
    for (const DecoderLayer& layer : decoderLayers_) {
        for (const Tensor* t : {layer.attention.query, layer.attention.key, layer.attention.value, layer.attention.out,
                                layer.cross.query, layer.cross.out, layer.mlp.fc1, layer.mlp.fc2}) {
            if (t != nullptr && t->type == GgmlType::F16 && t->prepared.empty()) {
                prompt.push_back(const_cast<Tensor*>(t));
            }
        }
    }
    weights.insert(weights.end(), prompt.begin(), prompt.end());
    // The convolutions' kernels (floats since load) are the weights of products over every frame
    // too: kernel taps x input channels for each output channel.
    std::vector<Tensor*> kernels;
    for (const Tensor* t : {conv1Weight_, conv2Weight_}) {
        if (t != nullptr && t->type == GgmlType::F32 && t->bytes != nullptr) {
            kernels.push_back(const_cast<Tensor*>(t));
        }
    }
    // One tensor per task, largest first, each packed on the thread that claims it: many
    // tensors side by side keep every core busy, where one tensor's column blocks alone cannot.
    std::stable_sort(weights.begin(), weights.end(), [](const Tensor* a, const Tensor* b) { return a->size > b->size; });
    // Float tensors are aligned copies made at load: their BF16 form replaces them.
    auto fromFloats = [](Tensor& tensor, std::int64_t k, std::int64_t n) {
        tensor.prepared = compute::PreparedWeights::prepare(tensor.f32(), compute::PreparedWeights::Source::fp32, true, k, n, k);
        std::vector<float>().swap(tensor.converted);
        tensor.bytes = nullptr;
        tensor.size = 0;
    };
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (i >= weights.size()) {
                Tensor& kernel = *kernels[i - weights.size()];
                fromFloats(kernel, kernel.ne[0] * kernel.ne[1], kernel.ne[2]);
                continue;
            }
            Tensor& tensor = *weights[i];
            if (tensor.type == GgmlType::F32) {
                fromFloats(tensor, tensor.cols(), tensor.rows());
                continue;
            }
            if (tensor.type == GgmlType::F16) {
                tensor.prepared = compute::PreparedWeights::prepare(tensor.bytes, compute::PreparedWeights::Source::fp16, true,
                                                                    tensor.cols(), tensor.rows(), tensor.cols());
                if (std::find(prompt.begin(), prompt.end(), &tensor) != prompt.end()) {
                    continue;  // the steps read the stored form
                }
            } else if (int8) {
                tensor.int8 = Int8Weights::pack(tensor.type, tensor.bytes, tensor.rows(), tensor.cols());
            } else {
                std::vector<float> floats(static_cast<std::size_t>(tensor.rows() * tensor.cols()));
                for (std::int64_t r = 0; r < tensor.rows(); ++r) {
                    dequantizeRow(tensor.type, tensor.row(r), floats.data() + r * tensor.cols(),
                                  static_cast<std::size_t>(tensor.cols()));
                }
                tensor.prepared = compute::PreparedWeights::prepare(floats.data(), compute::PreparedWeights::Source::fp32, true,
                                                                    tensor.cols(), tensor.rows(), tensor.cols());
            }
            mapping_->release(tensor.bytes, tensor.size);
        }
    };
    compute::parallelFor(static_cast<std::int64_t>(weights.size() + kernels.size()), 1, body);
}

}  // namespace whisper
