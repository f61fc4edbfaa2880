#!/usr/bin/env python3
"""Fails when a toolkit header is neither behind the front door nor named as internal.

Every header in a subsystem folder of Sonaric/ is either included by Sonaric/Sonaric.hpp (an
application may use it) or listed in INTERNAL below with the reason it stays out. A subsystem that
lands must decide for each of its headers; forgetting one fails the unit tests.

Usage: check-front-door.py [ROOT]   (ROOT defaults to the project root above this script)
Prints one line per undecided header (and per stale entry) and exits 1 if there is any.
"""

import os
import re
import sys

FRONT_DOOR = "Sonaric/Sonaric.hpp"
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# Headers that are the toolkit's own workings: callers reach them through a public type.
INTERNAL = {
    # One window's recognition, the chunk merger, decoder states and hypotheses.
    "Sonaric/ASR/ChunkProcessor.hpp",
    "Sonaric/ASR/EncoderFrameView.hpp",
    "Sonaric/ASR/PredictionModel.hpp",
    "Sonaric/ASR/TdtDecoderState.hpp",
    "Sonaric/ASR/TdtDecoderV3.hpp",
    "Sonaric/ASR/TdtHypothesis.hpp",
    # The online diarizer's model runners, Sortformer's stream memory, voice matching.
    "Sonaric/Diarizer/AudioValidation.hpp",
    "Sonaric/Diarizer/EmbeddingExtractor.hpp",
    "Sonaric/Diarizer/SegmentationProcessor.hpp",
    "Sonaric/Diarizer/SortformerFeatureLoader.hpp",
    "Sonaric/Diarizer/SortformerStateUpdater.hpp",
    "Sonaric/Diarizer/SortformerStreamingState.hpp",
    "Sonaric/Diarizer/SpeakerUtilities.hpp",
    "Sonaric/Diarizer/StreamingUpdateResult.hpp",
    # The offline diarizer's stages: segmentation, embeddings, clustering, reconstruction.
    "Sonaric/OfflineDiarizer/AHCClustering.hpp",
    "Sonaric/OfflineDiarizer/ClusterCentroids.hpp",
    "Sonaric/OfflineDiarizer/EmbeddingExport.hpp",
    "Sonaric/OfflineDiarizer/EmbeddingModelInstances.hpp",
    "Sonaric/OfflineDiarizer/KMeansClustering.hpp",
    "Sonaric/OfflineDiarizer/OfflineClusteringStage.hpp",
    "Sonaric/OfflineDiarizer/OfflineEmbeddingExtractor.hpp",
    "Sonaric/OfflineDiarizer/OfflineReconstruction.hpp",
    "Sonaric/OfflineDiarizer/OfflineSegmentationProcessor.hpp",
    "Sonaric/OfflineDiarizer/PLDATransform.hpp",
    "Sonaric/OfflineDiarizer/ProfilingLog.hpp",
    "Sonaric/OfflineDiarizer/SeededGenerator.hpp",
    "Sonaric/OfflineDiarizer/SegmentationChunk.hpp",
    "Sonaric/OfflineDiarizer/SpeakerCountConstraints.hpp",
    "Sonaric/OfflineDiarizer/TimedEmbedding.hpp",
    "Sonaric/OfflineDiarizer/VBxClustering.hpp",
    # The Qwen3 decoder's embedding table, rotary positions and log.
    "Sonaric/Qwen3/EmbeddingWeights.hpp",
    "Sonaric/Qwen3/Qwen3Log.hpp",
    "Sonaric/Qwen3/Qwen3RoPE.hpp",
    # The end-of-utterance recogniser's transducer decoder and vocabulary.
    "Sonaric/Streaming/RnntDecoder.hpp",
    "Sonaric/Streaming/Tokenizer.hpp",
    # Vector helpers of the diarizers and the recognisers.
    "Sonaric/Support/VectorMath.hpp",
    # Synthesis: the frame decoder thread and the noise source.
    "Sonaric/TTS/PocketTtsFrameDecoder.hpp",
    "Sonaric/TTS/PocketTtsSeededGenerator.hpp",
    # The voice detector's hysteresis over chunk probabilities.
    "Sonaric/VAD/SpeechEventDetector.hpp",
    "Sonaric/VAD/SpeechSegmenter.hpp",
}


def subsystem_headers(root):
    """Every header in a subsystem folder of Sonaric/, as project paths."""
    headers = []
    sonaric = os.path.join(root, "Sonaric")
    for folder, dirs, files in os.walk(sonaric):
        dirs.sort()
        if os.path.samefile(folder, sonaric):
            continue
        for name in sorted(files):
            if name.endswith((".hpp", ".h")):
                headers.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return headers


def problems(root, internal=INTERNAL):
    with open(os.path.join(root, FRONT_DOOR), encoding="utf-8") as door:
        listed = {m.group(1) for m in map(INCLUDE.match, door) if m}
    headers = subsystem_headers(root)
    found = []
    for header in headers:
        if header in listed and header in internal:
            found.append(f"{header}: in {FRONT_DOOR} and named internal; pick one")
        elif header not in listed and header not in internal:
            found.append(f"{header}: neither in {FRONT_DOOR} nor named internal in {os.path.basename(__file__)}")
    present = set(headers)
    for header in sorted(internal - present):
        found.append(f"{header}: named internal but no longer exists")
    for header in sorted(h for h in listed if h.startswith("Sonaric/") and h not in present):
        found.append(f"{header}: included by {FRONT_DOOR} but no longer exists")
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = problems(os.path.abspath(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} toolkit header(s) undecided: add each to {FRONT_DOOR} or to INTERNAL.", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
