// The module core: the engine registry, the per-frame exchange with the engine, and the
// script's lifecycle (file, watcher, patch state, consent). No widget code here.
#include "Scriblet.hpp"
#include "ThreadChecks.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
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

ScriptEngine* createConfinedScriptEngine(const std::string& extension,
                                         const std::string& writableFolder) {
    auto it = scriptEngineFactories.find(extension);
    if (it == scriptEngineFactories.end()) return nullptr;
    return it->second->createConfinedScriptEngine(writableFolder);
}

bool hasScriptEngine(const std::string& extension) {
    return scriptEngineFactories.find(extension) != scriptEngineFactories.end();
}

// ScriptEngine's operations act on the engine's start until the switch (on the thread that
// prepares it), then on the module while the engine plays (on the thread that steps it), and
// on the leaving record once the module has let the engine go.

void Scriblet::showDisplayed(const char* text, size_t length) {
    document.showDisplayed(text, length, exchange.playingGeneration());
}

ProcessBlock* Scriblet::engineBlock() {
    return exchange.playingBlock();
}

void Scriblet::engineDisplay(const char* text, size_t length, bool) {
    showDisplayed(text, length);
}

void Scriblet::engineReportError(const char* text) {
    scriptErrors.post(text);
}

void Scriblet::engineMessage(uint8_t kind, const char* text, size_t length) {
    messages.post(text, length, kind);
}

void Scriblet::engineCountErrors(size_t count) {
    scriptErrors.countDropped(count);
}

void Scriblet::engineSetFrameDivider(int32_t divider) {
    exchange.setStepDivider(divider);
}

// Construction and destruction.

namespace {
// A push switch's quantity, through which every press that the user makes passes.
struct SwitchQuantity : norvo::engine::ParamQuantity {
    explicit SwitchQuantity(const norvo::engine::ParamQuantity& configured)
        : norvo::engine::ParamQuantity(configured) {}
    void setValue(float value) override {
        norvo::engine::ParamQuantity::setValue(value);
        if (getValue() > 0.f)
            static_cast<Scriblet*>(module)->notePress(paramId - Scriblet::SWITCH_PARAM);
    }
};
} // namespace

void Scriblet::declareUserInterfaceThread() {
    userInterfaceThread.store(pthread_self(), std::memory_order_relaxed);
}

bool Scriblet::isUserInterfaceThread() const {
    return pthread_equal(userInterfaceThread.load(std::memory_order_relaxed), pthread_self());
}

void Scriblet::notePress(int row) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::notePress");
    exchange.notePress(row);
}

static_assert(Scriblet::KNOB_PARAM == FrameExchange::KNOB_PARAM &&
                  Scriblet::SWITCH_PARAM == FrameExchange::SWITCH_PARAM &&
                  Scriblet::ROW_LIGHT == FrameExchange::ROW_LIGHT &&
                  Scriblet::SWITCH_LIGHT == FrameExchange::SWITCH_LIGHT,
              "the exchange finds the panel's controls where the module puts them");

Scriblet::Scriblet()
    : runner(exchange, *this, *this),
      exchange(*this, *this, runner.handover(), runner.leavingEngine()),
      watcher([this](const std::string& text) { startFileText(text, true); }) {
    config(PARAM_COUNT, ROW_COUNT, ROW_COUNT, LIGHT_COUNT);
    for (int i = 0; i < ROW_COUNT; ++i) {
        norvo::engine::ParamQuantity*& quantity = paramQuantities[KNOB_PARAM + i];
        configParam(KNOB_PARAM + i, 0.f, 1.f, 0.5f, norvo::string::f("Knob %d", i + 1), "", 0.f,
                    1.f, 0.f);
        norvo::engine::ParamQuantity* configured = quantity;
        quantity = new KnobQuantity(*configured);
        delete configured;
    }
    for (int i = 0; i < ROW_COUNT; ++i) {
        norvo::engine::ParamQuantity*& quantity = paramQuantities[SWITCH_PARAM + i];
        configParam(SWITCH_PARAM + i, 0.f, 1.f, 0.f, norvo::string::f("Switch %d", i + 1), "", 0.f,
                    1.f, 0.f);
        norvo::engine::ParamQuantity* configured = quantity;
        quantity = new SwitchQuantity(*configured);
        delete configured;
    }
    setPath("");
}

Scriblet::~Scriblet() {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::~Scriblet");
    // A script that compiles for long on another thread is not waited for.
    closing.store(true, std::memory_order_release);
    // The audio thread has stopped, so the start below switches at once.
    runner.noteAudioStopped();
    // The last engine's last words name the script that it played (setPath has the lines
    // before it logged under it).
    std::string lastPath = document.path();
    setPath("");
    destroyFailedEngine();
    drainMessages(&lastPath);
}

void Scriblet::process(const ProcessArgs& args) {
    // An engine's run or first step that stepped its own module would step it beside itself.
    SCRIBLET_EXPECT_THREAD(!runner.isStartingThread(), "Scriblet::process");
    exchange.process(args);
}

// Script lifecycle.

void Scriblet::setPathField(const std::string& newPath) {
    std::lock_guard<std::mutex> lock(engineMutex);
    document.setPath(newPath);
}

void Scriblet::setPath(std::string newPath) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::setPath");
    // No reload runs past this point.
    watcher.unwatch();
    // The lines so far name the script that said them.
    drainMessages();
    setPathField(newPath);
    document.noteRead(ScriptRead::TEXT, std::string());
    if (newPath.empty()) {
        setScript("");
        return;
    }
    std::string text, problem;
    ScriptRead read = readPathFile(newPath, text, problem);
    document.noteRead(read, read == ScriptRead::TEXT ? std::string() : problem);
    if (read == ScriptRead::TEXT) problem = emptyFileMessage(newPath, text);
    // A file that is not read stops the running script and is not watched.
    startFileText(text, false, problem);
    std::string started = scriptCopy();
    if (!started.empty()) watcher.watch(newPath, started);
}

ScriptRead Scriblet::readPathFile(const std::string& file, std::string& text,
                                  std::string& problem) {
    // A file that no engine would run is not even opened: a patch may name any file at all,
    // and its text would then go wherever the patch is saved.
    std::string name = norvo::string::filename(file);
    bool runnable = hasScriptEngine(norvo::string::filenameExtension(name));
    return readScriptFile(file, text, problem, runnable ? std::string() : noEngineMessage(name));
}

std::string Scriblet::noEngineMessage(const std::string& name) {
    std::string extension = norvo::string::filenameExtension(name);
    return extension.empty() ? norvo::string::f("No engine for %s: its name has no extension",
                                                norvo::string::printable(name).c_str())
                             : norvo::string::f("No engine for .%s extension",
                                                norvo::string::printable(extension).c_str());
}

std::string Scriblet::emptyFileMessage(const std::string& file, const std::string& text) {
    if (!text.empty()) return "";
    return norvo::string::f("Script file %s is empty",
                            norvo::string::printable(norvo::string::filename(file)).c_str());
}

bool Scriblet::loadPath(std::string* problem) {
    std::string text, why;
    // A missing or unreadable file leaves the running script alone.
    if (readPathFile(document.path(), text, why) != ScriptRead::TEXT) {
        if (problem) *problem = why;
        return false;
    }
    startFileText(text, true);
    return true;
}

void Scriblet::startFileText(const std::string& text, bool reload, const std::string& problem) {
    if (startWouldWaitForItself("Loading the script file")) return;
    // A save may have added or removed an #include.
    watcher.updateWatchedNames(text);
    std::unique_lock<std::mutex> starting = runner.lockStarts();
    StartRunner::Request request =
        startRequest(text, reload ? emptyFileMessage(document.path(), text) : problem);
    request.keepPlayingOnFailure = reload;
    if (reload) {
        // The history goes on over a reload; the log says so itself.
        static const char reloaded[] = "(the script was reloaded)";
        messages.post(reloaded, sizeof reloaded - 1, MESSAGE_SHOWN | MESSAGE_LOGGED);
    }
    runner.run(std::move(request));
}

json_t* Scriblet::dataToJson() {
    json_t* rootJ = json_object();
    json_object_set_new(rootJ, "path", json_string(document.path().c_str()));
    ScriptText text;
    {
        // Only the pointers are copied under the lock.
        std::lock_guard<std::mutex> lock(engineMutex);
        text = document.hasScript() ? document.script() : document.pendingScript();
    }
    static const std::string none;
    const std::string& saved = text ? *text : none;
    json_object_set_new(rootJ, "script", json_stringn(saved.data(), saved.size()));
    return rootJ;
}

void Scriblet::dataFromJson(json_t* rootJ) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::dataFromJson");
    // Whatever was agreed to before was agreed to for another script.
    document.forgetConsent();
    json_t* pathJ = json_object_get(rootJ, "path");
    // A path that is not a string counts as absent.
    if (pathJ && json_is_string(pathJ)) setPath(json_string_value(pathJ));
    const std::string& path = document.path();
    if (path.empty()) return;
    if (!scriptCopy().empty()) return;
    std::string shownPath = norvo::string::printable(path);
    json_t* scriptJ = json_object_get(rootJ, "script");
    size_t keptBytes = json_is_string(scriptJ) ? json_string_length(scriptJ) : 0;
    // No engine would run the kept text either: it is of no use, and is let go.
    if (!hasScriptEngine(norvo::string::filenameExtension(norvo::string::filename(path)))) {
        if (keptBytes > 0)
            norvo::logger::log(2, SOURCE_NAME, __LINE__,
                               "Script file %s: %s; the script kept in the patch is not used",
                               shownPath.c_str(), document.pathProblem().c_str());
        return;
    }
    ScriptRead pathRead = document.pathRead();
    std::string reason = pathRead == ScriptRead::MISSING ? "not found"
                         : pathRead == ScriptRead::TEXT
                             ? "is empty"
                             : "cannot be used (" + document.pathProblem() + ")";
    if (keptBytes == 0) {
        norvo::logger::log(norvo::logger::INFO_LEVEL, SOURCE_NAME, __LINE__,
                           "Script file %s %s, and the patch keeps no copy of it",
                           shownPath.c_str(), reason.c_str());
        return;
    }
    // Nothing of the patch's copy runs before the user agrees, and the log says no more.
    norvo::logger::log(norvo::logger::INFO_LEVEL, SOURCE_NAME, __LINE__,
                       "Script file %s %s; the patch keeps a copy of it, which runs only once "
                       "the user agrees",
                       shownPath.c_str(), reason.c_str());
    // No file that the module reads holds more, and neither does a patch that it wrote.
    if (keptBytes > SCRIPT_FILE_LIMIT_BYTES) {
        norvo::logger::log(2, SOURCE_NAME, __LINE__,
                           "The script kept in the patch for %s is not used: it holds %zu bytes, "
                           "over the %s that a script may hold",
                           shownPath.c_str(), keptBytes, SCRIPT_FILE_LIMIT_TEXT);
        return;
    }
    std::string text(json_string_value(scriptJ), keptBytes);
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        document.keepPending(std::move(text));
    }
    document.requestConsent();
}

// Copies for other threads.

// The pointer under the lock, the text outside it.
static std::string copyOf(std::mutex& mutex, const ScriptText& field) {
    ScriptText text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        text = field;
    }
    return text ? *text : std::string();
}

std::string Scriblet::scriptCopy() {
    return copyOf(engineMutex, document.script());
}

std::string Scriblet::messageCopy() {
    std::lock_guard<std::mutex> lock(engineMutex);
    return document.currentMessage();
}

std::string Scriblet::pendingScriptCopy() {
    return copyOf(engineMutex, document.pendingScript());
}

std::string Scriblet::engineNameCopy() {
    std::lock_guard<std::mutex> lock(engineMutex);
    return document.engineName();
}

void Scriblet::setMessage(const std::string& text) {
    std::lock_guard<std::mutex> lock(engineMutex);
    document.setMessage(text);
}

bool Scriblet::tryCopyDisplayTexts(std::string& engineNameOut, std::string& messageOut) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::tryCopyDisplayTexts");
    drainMessages();
    std::unique_lock<std::mutex> lock(engineMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    engineNameOut = document.engineName();
    messageOut = document.currentMessage();
    return true;
}
