// languagemodel-bench [--threads N] [--prompt TOKENS] [--decode TOKENS] [--folder DIR]
//
// Builds a checkpoint with the real configuration of Qwen2.5-3B-Instruct-4bit (36 layers, hidden
// 2048, MLP 11008, 16 query and 2 key-value heads, vocabulary 151936, tied 4-bit embedding, groups
// of 64, bfloat16 scales) and random weights in a temporary folder (removed at the end unless
// --folder names one), then measures one load, a prompt of 200 tokens and 32 generated tokens.
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/LanguageModel/Qwen2Model.hpp"

namespace fs = std::filesystem;
using namespace languagemodel;

namespace {

constexpr int hidden = 2048, layers = 36, intermediate = 11008, heads = 16, kvHeads = 2, vocab = 151936, group = 64;

struct TensorPlan {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::size_t bytes;
};

std::vector<TensorPlan> plan() {
    std::vector<TensorPlan> tensors;
    auto quantised = [&](const std::string& path, std::int64_t out, std::int64_t in) {
        tensors.push_back({path + ".weight", "U32", {out, in / 8}, static_cast<std::size_t>(out * in / 2)});
        tensors.push_back({path + ".scales", "BF16", {out, in / group}, static_cast<std::size_t>(out * in / group * 2)});
        tensors.push_back({path + ".biases", "BF16", {out, in / group}, static_cast<std::size_t>(out * in / group * 2)});
    };
    auto vector = [&](const std::string& name, std::int64_t n) {
        tensors.push_back({name, "BF16", {n}, static_cast<std::size_t>(n * 2)});
    };
    const int hd = hidden / heads;
    quantised("model.embed_tokens", vocab, hidden);
    vector("model.norm.weight", hidden);
    for (int l = 0; l < layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        vector(p + "input_layernorm.weight", hidden);
        vector(p + "post_attention_layernorm.weight", hidden);
        quantised(p + "self_attn.q_proj", heads * hd, hidden);
        vector(p + "self_attn.q_proj.bias", heads * hd);
        quantised(p + "self_attn.k_proj", kvHeads * hd, hidden);
        vector(p + "self_attn.k_proj.bias", kvHeads * hd);
        quantised(p + "self_attn.v_proj", kvHeads * hd, hidden);
        vector(p + "self_attn.v_proj.bias", kvHeads * hd);
        quantised(p + "self_attn.o_proj", hidden, heads * hd);
        quantised(p + "mlp.gate_proj", intermediate, hidden);
        quantised(p + "mlp.up_proj", intermediate, hidden);
        quantised(p + "mlp.down_proj", hidden, intermediate);
    }
    return tensors;
}

std::uint16_t bf16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return static_cast<std::uint16_t>(bits >> 16);
}

// Streams the tensors in small pieces, so that writing costs the process no memory.
void writeCheckpoint(const fs::path& folder) {
    fs::create_directories(folder);
    const nlohmann::json config = {
        {"architectures", {"Qwen2ForCausalLM"}}, {"model_type", "qwen2"}, {"hidden_size", hidden},
        {"num_hidden_layers", layers}, {"intermediate_size", intermediate}, {"num_attention_heads", heads},
        {"num_key_value_heads", kvHeads}, {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000.0},
        {"max_position_embeddings", 32768}, {"vocab_size", vocab}, {"tie_word_embeddings", true},
        {"hidden_act", "silu"}, {"bos_token_id", 151643}, {"eos_token_id", 151645}, {"torch_dtype", "bfloat16"},
        {"sliding_window", 32768}, {"use_sliding_window", false}, {"max_window_layers", 70},
        {"quantization", {{"group_size", group}, {"bits", 4}}}, {"quantization_config", {{"group_size", group}, {"bits", 4}}}};
    std::ofstream(folder / "config.json") << config.dump(1);

    const auto tensors = plan();
    nlohmann::json header = nlohmann::json::object();
    std::size_t offset = 0;
    for (const auto& t : tensors) {
        header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.bytes}}};
        offset += t.bytes;
    }
    header["__metadata__"] = {{"format", "mlx"}};
    std::string text = header.dump();
    text.resize((text.size() + 7) / 8 * 8, ' ');
    std::ofstream out(folder / "model.safetensors", std::ios::binary);
    const std::uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(text.data(), text.size());

    std::mt19937 random(1);
    std::vector<std::uint8_t> packed(1 << 22);
    for (auto& b : packed) b = static_cast<std::uint8_t>(random());
    std::vector<std::uint16_t> buffer;
    for (const auto& t : tensors) {
        if (t.dtype == "U32") {
            for (std::size_t written = 0; written < t.bytes;) {
                const std::size_t n = std::min(packed.size(), t.bytes - written);
                out.write(reinterpret_cast<const char*>(packed.data()), n);
                written += n;
            }
            continue;
        }
        buffer.resize(t.bytes / 2);
        const bool isScale = t.name.size() > 7 && t.name.compare(t.name.size() - 7, 7, ".scales") == 0;
        const bool isBias = t.name.size() > 7 && t.name.compare(t.name.size() - 7, 7, ".biases") == 0;
        std::uniform_real_distribution<float> jitter(0.8f, 1.2f);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            // Codes 0..15 centred on zero, weights of a size that keeps activations finite.
            const float scale = 0.004f * jitter(random);
            buffer[i] = bf16(isScale ? scale : isBias ? -7.5f * scale : t.name.find("layernorm") != std::string::npos || t.name == "model.norm.weight" ? 1.0f : 0.01f);
        }
        out.write(reinterpret_cast<const char*>(buffer.data()), t.bytes);
    }
    if (!out) throw std::runtime_error("cannot write the checkpoint to " + folder.string());
}

double peakMemoryGB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0 / 1024.0;
}

// Processor time of the whole process: on a machine shared with other work, wall time overstates
// what an idle machine needs; processor time divided by the threads shows that part.
double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8, promptLength = 200, decodeLength = 32;
    std::optional<fs::path> keep;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--threads") threads = std::stoi(argv[i + 1]);
        else if (option == "--prompt") promptLength = std::stoi(argv[i + 1]);
        else if (option == "--decode") decodeLength = std::stoi(argv[i + 1]);
        else if (option == "--folder") keep = argv[i + 1];
    }
    const fs::path folder = keep ? *keep : fs::temp_directory_path() / ("languagemodel-bench-" + std::to_string(::getpid()));
    try {
        if (!fs::exists(folder / "model.safetensors")) {
            const auto start = std::chrono::steady_clock::now();
            writeCheckpoint(folder);
            std::cout << "checkpoint written: " << fs::file_size(folder / "model.safetensors") / 1e9 << " GB in " << seconds(start)
                      << " s\n";
        }
        auto start = std::chrono::steady_clock::now();
        const auto model = Qwen2Model::load(folder);
        std::cout << "load: " << seconds(start) << " s\n";

        compute::ThreadPool pool(threads);
        std::mt19937 random(2);
        std::vector<std::int32_t> prompt(promptLength);
        for (auto& t : prompt) t = static_cast<std::int32_t>(random() % 151643);
        std::vector<float> logits;
        KVCache cache = model->makeCache();
        // The first pass over freshly mapped weights pays for bringing them into memory; the
        // second shows the speed of every later prompt.
        for (const char* label : {"first prompt", "prefill"}) {
            cache = model->makeCache();
            start = std::chrono::steady_clock::now();
            const double cpu = processorSeconds();
            for (int begin = 0; begin < promptLength; begin += 512) {
                const int end = std::min(promptLength, begin + 512);
                logits = model->forward({prompt.begin() + begin, prompt.begin() + end}, cache, pool, true);
            }
            const double prefill = seconds(start);
            std::cout << label << ": " << promptLength << " tokens in " << prefill << " s = " << promptLength / prefill
                      << " tokens/s (processor time " << processorSeconds() - cpu << " s)\n";
        }
        double cpu = processorSeconds();

        start = std::chrono::steady_clock::now();
        std::int32_t token = 0;
        for (int i = 0; i < decodeLength; ++i) {
            token = static_cast<std::int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
            logits = model->forward({token}, cache, pool, false);
        }
        const double decode = seconds(start);
        std::cout << "decode: " << decodeLength << " tokens in " << decode << " s = " << decodeLength / decode << " tokens/s ("
                  << threads << " threads; processor time " << processorSeconds() - cpu << " s)\n";
        std::cout << "peak memory: " << peakMemoryGB() << " GB\n";
    } catch (const std::exception& e) {
        std::cerr << "languagemodel-bench: " << e.what() << "\n";
        if (!keep) fs::remove_all(folder);
        return 1;
    }
    if (!keep) fs::remove_all(folder);
    return 0;
}
