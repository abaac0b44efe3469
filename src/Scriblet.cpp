// The module core: the engine registry, the per-frame exchange with the engine, and the
// script's lifecycle (file, watcher, patch state, consent). No widget code here.
#include "Scriblet.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>

#include <norvo/logger.hpp>
#include <norvo/string.hpp>

// Log lines name the module's source as the tree does.
static const char* const SOURCE_NAME = "src/Scriblet.cpp";

norvo::plugin::Plugin* pluginInstance = nullptr;

// Built before any engine's load-time registration runs.
std::map<std::string, ScriptEngineFactory*> scriptEngineFactories
    __attribute__((init_priority(999)));

ScriptEngine* createScriptEngine(const std::string& extension) {
    auto it = scriptEngineFactories.find(extension);
    if (it == scriptEngineFactories.end()) return nullptr;
    return it->second->createScriptEngine();
}

void resetProcessBlock(ProcessBlock* block) {
    block->sampleRate = 0.f;
    block->sampleTime = 0.f;
    setBlockBufferSize(block, 1);
    // The audio thread may touch these two between engine steps without the lock. Only
    // slots that are not already +0 are written, so the pages of a mapped block that no
    // script has used stay unwritten and take no memory.
    auto clear = [](float& slot) {
        float value = blockLoad(slot);
        if (value != 0.f || std::signbit(value)) blockStore(slot, 0.f);
    };
    for (int row = 0; row < ROW_COUNT; ++row) {
        for (int frame = 0; frame < BUFFER_CAPACITY; ++frame) {
            clear(block->inputs[row][frame]);
            clear(block->outputs[row][frame]);
        }
    }
    std::memset(block->knobs, 0, sizeof block->knobs);
    std::memset(block->switches, 0, sizeof block->switches);
    std::memset(block->lights, 0, sizeof block->lights);
    std::memset(block->switchLights, 0, sizeof block->switchLights);
}

// ScriptEngine's operations on its module; the module holds engineMutex around each call.

void ScriptEngine::display(const std::string& message) {
    module->message = message;
}

void ScriptEngine::setFrameDivider(int frameDivider) {
    module->frameDivider.store(frameDivider <= 0 ? 1 : frameDivider, std::memory_order_relaxed);
}

void ScriptEngine::setBufferSize(int bufferSize) {
    if (bufferSize > BUFFER_CAPACITY) bufferSize = BUFFER_CAPACITY;
    if (bufferSize < 1) bufferSize = 1;
    setBlockBufferSize(module->block, bufferSize);
}

ProcessBlock* ScriptEngine::getProcessBlock() {
    return module->block;
}

// Construction and destruction.

Scriblet::Scriblet() {
    config(PARAM_COUNT, ROW_COUNT, ROW_COUNT, LIGHT_COUNT);
    for (int i = 0; i < ROW_COUNT; ++i)
        configParam(KNOB_PARAM + i, 0.f, 1.f, 0.5f, norvo::string::f("Knob %d", i + 1), "", 0.f,
                    1.f, 0.f);
    for (int i = 0; i < ROW_COUNT; ++i)
        configParam(SWITCH_PARAM + i, 0.f, 1.f, 0.f, norvo::string::f("Switch %d", i + 1), "", 0.f,
                    1.f, 0.f);
    block = allocateBlock();
    setPath("");
}

Scriblet::~Scriblet() {
    setPath("");
    freeBlock();
}

// The block is mapped fresh, so its pages hold zeros (the reset state but for bufferSize)
// and take memory only once written: a script with a period of 32 frames touches a few pages
// of its rows instead of all 196 KB of them.
// Each block is placed at its own offset into its first page. Mappings start on page
// boundaries, and the frames that every module touches in the same moment would otherwise
// sit at the same offset in every module's block and compete for the same few cache sets.
static const size_t BLOCK_COLOUR_BYTES = 192;
static const size_t BLOCK_COLOURS = 21;
static const size_t BLOCK_MAPPING_BYTES = sizeof(ProcessBlock) + BLOCK_COLOUR_BYTES * BLOCK_COLOURS;

static size_t nextBlockOffset() {
    static std::atomic<size_t> blocks{0};
    return blocks.fetch_add(1, std::memory_order_relaxed) % BLOCK_COLOURS * BLOCK_COLOUR_BYTES;
}

ProcessBlock* Scriblet::allocateBlock() {
    void* pages = ::mmap(nullptr, BLOCK_MAPPING_BYTES, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return new ProcessBlock;
    blockMapped = true;
    blockOffset = nextBlockOffset();
    // ProcessBlock is an aggregate of numbers, so the zeroed pages are one as they stand.
    ProcessBlock* mapped = reinterpret_cast<ProcessBlock*>(static_cast<char*>(pages) + blockOffset);
    setBlockBufferSize(mapped, 1);
    return mapped;
}
void Scriblet::freeBlock() {
    if (blockMapped)
        ::munmap(reinterpret_cast<char*>(block) - blockOffset, BLOCK_MAPPING_BYTES);
    else
        delete block;
    block = nullptr;
}

// Processing. The per-frame path runs once per audio frame for every module, so its loops work on
// pointers taken once (the atomics would otherwise make the compiler reload every vector's
// data pointer after each store) and are written out in full.

// Stops the compiler from computing the six row addresses of each copy ahead into registers
// of their own (which costs more than the copies); emits no instruction.
static inline void keepInRegister(size_t& index) {
    asm("" : "+r"(index));
}

// The six samples of one frame into and out of the block, with the rows written out.
static inline void collectFrame(ProcessBlock* b, const norvo::engine::Input* in, size_t index) {
#pragma GCC unroll 6
    for (int i = 0; i < ROW_COUNT; ++i)
        blockStore(b->inputs[i][index], in[i].getVoltage());
}

static inline void playFrame(norvo::engine::Output* out, const ProcessBlock* b, size_t index) {
#pragma GCC unroll 6
    for (int i = 0; i < ROW_COUNT; ++i)
        out[i].setVoltage(blockLoad(b->outputs[i][index]));
}

void Scriblet::process(const ProcessArgs& args) {
    if (__builtin_expect(hasPendingScript.load(std::memory_order_acquire), 0) &&
        consentGranted.load(std::memory_order_acquire)) {
        startPendingScriptAndProcess(args);
        return;
    }
    processFrame(args);
}

void Scriblet::startPendingScriptAndProcess(const ProcessArgs& args) {
    startPendingScript();
    processFrame(args);
}

// Every path that calls out of here is a tail call, so the frames between engine steps save
// no registers.
inline void Scriblet::processFrame(const ProcessArgs& args) {
    int32_t counted = frameCounter.load(std::memory_order_relaxed) + 1;
    if (counted < frameDivider.load(std::memory_order_relaxed)) {
        frameCounter.store(counted, std::memory_order_relaxed);
        return;
    }
    frameCounter.store(0, std::memory_order_relaxed);

    if (!scriptEngine.load(std::memory_order_acquire)) {
        silence();
        return;
    }

    ProcessBlock* b = block;
    // The index never reaches the capacity, but a reset on another thread may move it under
    // us; the mask keeps every access inside the block whatever happens.
    static_assert((BUFFER_CAPACITY & (BUFFER_CAPACITY - 1)) == 0, "the mask needs a power of 2");
    size_t index = uint32_t(bufferIndex.load(std::memory_order_relaxed)) & (BUFFER_CAPACITY - 1);
    keepInRegister(index);
    collectFrame(b, inputs.data(), index);
    ++index;
    bufferIndex.store(int32_t(index), std::memory_order_relaxed);

    if (int32_t(index) >= blockBufferSize(b)) {
        stepEngineAndPlay(args);
        return;
    }
    keepInRegister(index);
    playFrame(outputs.data(), b, index);
}

void Scriblet::stepEngineAndPlay(const ProcessArgs& args) {
    if (stepEngine(args)) playFrame(outputs.data(), block, 0);
}

void Scriblet::silence() {
    norvo::engine::Output* out = outputs.data();
    norvo::engine::Light* light = lights.data();
#pragma GCC unroll 6
    for (int i = 0; i < ROW_COUNT; ++i)
        out[i].setVoltage(0.f);
#pragma GCC unroll 36
    for (int i = 0; i < LIGHT_COUNT; ++i)
        light[i].setBrightness(0.f);
}

// Whether any of the six knob values differs from its copy, compared as floats so that a NaN on
// either side counts; two overlapping groups of four lanes cover the six. Engines rarely move
// a knob, so this usually spares the six separate tests.
static inline bool anyKnobMoved(const float* now, const float* before) {
    static_assert(ROW_COUNT == 6, "two groups of four lanes cover six knobs");
    typedef float Lanes __attribute__((vector_size(16)));
    typedef long long Halves __attribute__((vector_size(16)));
    Lanes nowLow, beforeLow, nowHigh, beforeHigh;
    std::memcpy(&nowLow, now, sizeof nowLow);
    std::memcpy(&beforeLow, before, sizeof beforeLow);
    std::memcpy(&nowHigh, now + 2, sizeof nowHigh);
    std::memcpy(&beforeHigh, before + 2, sizeof beforeHigh);
    Halves moved = Halves((nowLow != beforeLow) | (nowHigh != beforeHigh));
    return (moved[0] | moved[1]) != 0;
}

bool Scriblet::stepEngine(const ProcessArgs& args) {
    std::lock_guard<std::mutex> lock(engineMutex);
    ProcessBlock* b = block;
    norvo::engine::Param* param = params.data();
    bufferIndex.store(0, std::memory_order_relaxed);
    b->sampleRate = args.sampleRate;
    b->sampleTime = args.sampleTime;
    float knobsBefore[ROW_COUNT];
#pragma GCC unroll 6
    for (int i = 0; i < ROW_COUNT; ++i) {
        knobsBefore[i] = param[KNOB_PARAM + i].getValue();
        b->knobs[i] = knobsBefore[i];
        // NaN compares false, so it reads as released.
        b->switches[i] = param[SWITCH_PARAM + i].getValue() > 0.f;
    }
    ScriptEngine* engine = scriptEngine.load(std::memory_order_relaxed);
    if (engine && engine->process() != 0) {
        norvo::logger::log(2, SOURCE_NAME, __LINE__, "Script %s process() failed. Stopped script.",
                           path.c_str());
        scriptEngine.store(nullptr, std::memory_order_release);
        delete engine;
        return false;
    }
    if (anyKnobMoved(b->knobs, knobsBefore)) {
        for (int i = 0; i < ROW_COUNT; ++i) {
            // Inequality also catches a NaN on either side.
            if (b->knobs[i] != knobsBefore[i]) param[KNOB_PARAM + i].setValue(b->knobs[i]);
        }
    }
    // Light 3r + c is block->lights[r][c], and 18 + 3r + c is switchLights[r][c]: both
    // arrays are their lights in order.
    norvo::engine::Light* light = lights.data();
    const float* rowLights = &b->lights[0][0];
    const float* switchLights = &b->switchLights[0][0];
#pragma GCC unroll 18
    for (int i = 0; i < 3 * ROW_COUNT; ++i) {
        light[ROW_LIGHT + i].setBrightness(rowLights[i]);
        light[SWITCH_LIGHT + i].setBrightness(switchLights[i]);
    }
    return true;
}

void Scriblet::startPendingScript() {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        text.swap(pendingScript);
        hasPendingScript.store(false, std::memory_order_release);
    }
    if (!text.empty()) setScript(text);
}

// Script lifecycle.

void Scriblet::setPathField(const std::string& newPath) {
    std::lock_guard<std::mutex> lock(engineMutex);
    path = newPath;
}

// The file that a symbolic link finally names, or empty for a path that is no link.
static std::string linkedFile(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return "";
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return "";
    std::string target = resolved;
    std::free(resolved);
    return target;
}

void Scriblet::setPath(std::string newPath) {
    if (watcher) {
        // Joins the watcher's thread, so no reload runs past this point.
        efsw_release(watcher);
        watcher = nullptr;
    }
    setPathField("");
    setScript("");
    if (newPath.empty()) return;
    setPathField(newPath);
    loadPath();
    if (scriptCopy().empty()) return;
    std::string dir = norvo::string::directory(path);
    watcher = efsw_create(0);
    efsw_addwatch(watcher, dir.c_str(), watchCallback, 0, this);
    linkTarget = linkedFile(path);
    std::string targetDir = norvo::string::directory(linkTarget);
    if (!linkTarget.empty() && targetDir != dir)
        efsw_addwatch(watcher, targetDir.c_str(), watchCallback, 0, this);
    efsw_watch(watcher);
}

void Scriblet::loadPath() {
    // Only regular files are scripts: a patch may name a device, a pipe or a directory, and
    // reading one could block forever or never end (/dev/zero). Those count as unreadable.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    std::string text;
    try {
        std::ifstream file;
        file.exceptions(std::ifstream::failbit | std::ifstream::badbit);
        file.open(path, std::ios::binary);
        // An empty file sets failbit at its end, which is not an error here.
        file.exceptions(std::ifstream::badbit);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // A missing or unreadable file leaves the running script alone.
        return;
    }
    setScript(text);
}

void Scriblet::setScript(std::string newScript) {
    std::lock_guard<std::mutex> lock(engineMutex);
    replaceScript(std::move(newScript));
}

void Scriblet::replaceScript(std::string newScript) {
    ScriptEngine* old = scriptEngine.exchange(nullptr, std::memory_order_acq_rel);
    delete old;
    script.clear();
    engineName.clear();
    message.clear();
    frameCounter.store(0, std::memory_order_relaxed);
    frameDivider.store(32, std::memory_order_relaxed);
    bufferIndex.store(0, std::memory_order_relaxed);
    resetProcessBlock(block);
    if (newScript.empty()) return;
    script = std::move(newScript);
    std::string extension = norvo::string::filenameExtension(norvo::string::filename(path));
    ScriptEngine* engine = createScriptEngine(extension);
    if (!engine) {
        message = norvo::string::f("No engine for .%s extension", extension.c_str());
        return;
    }
    engine->module = this;
    if (engine->run(path, script) != 0) {
        delete engine;
        return;
    }
    engineName = engine->getEngineName();
    scriptEngine.store(engine, std::memory_order_release);
}

void Scriblet::watchCallback(efsw_watcher, efsw_watchid, const char*, const char* filename,
                             enum efsw_action action, const char*, void* param) {
    if (action < EFSW_ADD || action > EFSW_MOVED || !filename || !param) return;
    Scriblet* module = static_cast<Scriblet*>(param);
    // path does not change while the watcher lives: setPath releases it first.
    const std::string& target = module->linkTarget;
    if (norvo::string::filename(module->path) == filename ||
        (!target.empty() && norvo::string::filename(target) == filename))
        module->loadPath();
}

void Scriblet::onReset() {
    // One hold of the lock from reading the text to restarting it, so that a reload on the
    // watcher's thread in between is not undone by restarting the older text.
    std::lock_guard<std::mutex> lock(engineMutex);
    replaceScript(script);
}

json_t* Scriblet::dataToJson() {
    json_t* rootJ = json_object();
    json_object_set_new(rootJ, "path", json_string(path.c_str()));
    std::string text;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        text = script.empty() ? pendingScript : script;
    }
    json_object_set_new(rootJ, "script", json_stringn(text.data(), text.size()));
    return rootJ;
}

void Scriblet::dataFromJson(json_t* rootJ) {
    json_t* pathJ = json_object_get(rootJ, "path");
    // A path that is not a string counts as absent.
    if (pathJ && json_is_string(pathJ)) setPath(json_string_value(pathJ));
    if (path.empty()) return;
    if (!scriptCopy().empty()) return;
    norvo::logger::log(2, SOURCE_NAME, __LINE__, "Script file %s not found, using script in patch",
                       path.c_str());
    json_t* scriptJ = json_object_get(rootJ, "script");
    if (!scriptJ) return;
    std::string text;
    if (json_is_string(scriptJ))
        text.assign(json_string_value(scriptJ), json_string_length(scriptJ));
    if (text.empty()) return;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        pendingScript = std::move(text);
        hasPendingScript.store(true, std::memory_order_release);
    }
    consentGranted.store(false, std::memory_order_release);
    consentRequested.store(true, std::memory_order_release);
}

// Copies for other threads.

std::string Scriblet::scriptCopy() {
    std::lock_guard<std::mutex> lock(engineMutex);
    return script;
}

std::string Scriblet::messageCopy() {
    std::lock_guard<std::mutex> lock(engineMutex);
    return message;
}

void Scriblet::setMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(engineMutex);
    message = text;
}

bool Scriblet::tryCopyDisplayTexts(std::string& engineNameOut, std::string& messageOut) {
    std::unique_lock<std::mutex> lock(engineMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    engineNameOut = engineName;
    messageOut = message;
    return true;
}
