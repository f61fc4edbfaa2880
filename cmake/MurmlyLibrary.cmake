# Adds every direct sub-folder of the current source folder that has a CMakeLists.txt,
# so that a new library or test folder needs no edit of its parent.
function(murmly_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# lld links the hundred or so test executables several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MURMLY_HAVE_LLD)
if(MURMLY_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Unity builds: each library and test executable compiles its sources in batches of a few files,
# so that the heavy headers (the standard library, Qt, GoogleTest, nlohmann/json) are parsed and
# their templates instantiated once per batch instead of once per file. A batch is one translation
# unit: two files of a target that both define the same name at file scope (in an anonymous
# namespace or static) no longer compile together. Give such helpers distinct names, or list the
# file in MURMLY_UNITY_SKIP below. tools/test.sh builds a target file by file when one of its
# batches fails, so that a clash that slipped in costs build time in CI, not the run.
option(MURMLY_UNITY_BUILD "Compile the sources of each library and test executable in batches" ON)
set(MURMLY_UNITY_BUILD_EXCLUDE "" CACHE STRING
  "Targets that are built file by file even with MURMLY_UNITY_BUILD (a list of target names)")
# Sources (regular expressions on the path below the project root) compiled on their own: their
# file-scope helpers (logger(), log, fixtures, tolerance, ...) share a name with another file's of
# the same target. Sources that include X11 headers are always compiled on their own, because
# Xlib's macros (None, Status, Bool, CursorShape) break the Qt and toolkit headers of the files
# after them.
set(MURMLY_UNITY_SKIP
  "^Murmly/(Engines/ModelManager|Enhancement/(APIKeyStore|ClaudeProvider|OpenAIProvider)|MurmlyApp)\\.cpp$"
  "^Murmly/(Pipeline/DictationOrchestrator|Views/History/History(DetailView|RowDelegate|View))\\.cpp$"
  "^Murmly/Views/(MenuBar/MenuBarView|StatusPill/StatusBarView)\\.cpp$"
  "^Sonaric/ASR/(AsrManager|AsrModels|EncoderFrameView|TdtDecoderV3|WindowRecognizer)\\.cpp$"
  "^Platform/Tokenizers/(SentencePieceTokenizer|Tokenizer)\\.cpp$"
  "^Sonaric/Diarizer/(DiarizerModels|SortformerModels|SpeakerManager|SpeakerUtilities)\\.cpp$"
  "^Sonaric/ModelStore/HuggingFaceDownloadError\\.cpp$"
  "^Sonaric/OfflineDiarizer/OfflineDiarizer(Manager|Models)\\.cpp$"
  "^Sonaric/Qwen3/Qwen3(AsrManager|AsrModels|StreamingManager)\\.cpp$"
  "^Sonaric/Streaming/Streaming(AsrError|AsrManager|AsrSession|ChunkSize|EouAsrManager)\\.cpp$"
  "^Sonaric/Support/StringUtils\\.cpp$"
  "^Sonaric/TTS/PocketTts(ConstantsLoader|ModelStore|ResourceDownloader|Synthesizer|VoiceCloner)\\.cpp$"
  "^Sonaric/VAD/VadManager\\.cpp$"
  "^Sonaric/Vocabulary/(BKTree|CtcModels|CustomVocabularyContext|CustomVocabularyTerm|VocabularyRescorer)\\.cpp$"
  "^tests/Platform/CoreML/(ModelPackage|WeightFile)Tests\\.cpp$"
  "^tests/Platform/Foundation/(HttpClient|ModelHub)IntegrationTests\\.cpp$"
  "^tests/Murmly/Engines/(ModelManager|ParakeetFirstRun)IntegrationTests\\.cpp$"
  "^tests/Sonaric/Diarizer/(DiarizerFixture|DiarizerManager|SortformerDiarizer)Tests\\.cpp$"
  "^tests/Sonaric/Diarizer/(DiarizerModels|SortformerModels)IntegrationTests\\.cpp$"
  "^tests/Sonaric/Features/(NeMo|Whisper)MelSpectrogramTests\\.cpp$"
  "^tests/Sonaric/OfflineDiarizer/(DiarizeRunOffline|OfflineDiarizerModels)IntegrationTests\\.cpp$"
  "^tests/Sonaric/OfflineDiarizer/(OfflineDiarizerManager|OfflineSegmentationProcessor|PLDATransform)Tests\\.cpp$"
  "^tests/Sonaric/Qwen3/Qwen3(AsrManager|AsrModels)Tests\\.cpp$"
)

# murmly_unity_build(<target>): turns on the batched build for a target (see above).
function(murmly_unity_build target)
  if(NOT MURMLY_UNITY_BUILD OR target IN_LIST MURMLY_UNITY_BUILD_EXCLUDE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Inside a batch a source counts as an included file, and GCC then warns about every test
    # fixture in an anonymous namespace, which is right in a source file.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    set(alone OFF)
    foreach(pattern IN LISTS MURMLY_UNITY_SKIP)
      if(relative MATCHES "${pattern}")
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone AND EXISTS ${absolute})
      file(STRINGS ${absolute} x11 REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/" LIMIT_COUNT 1)
      if(x11)
        set(alone ON)
      endif()
    endif()
    if(alone)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# murmly_library(<target> [RECURSE] [LIBS <libraries>...])
# A static library of every .cpp below the current folder (sub-folders too with RECURSE),
# with the project root as its include root: sources include "Platform/Foundation/Json.hpp".
function(murmly_library target)
  cmake_parse_arguments(ARG "RECURSE" "" "LIBS;EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  murmly_unity_build(${target})
endfunction()
