#pragma once
// Registration of the tests' and benches' own engines, which the plug-in never needs: its
// engines register their factories themselves.
#include <string>

#include "ScriptEngine.hpp"

// Load time only. Registers engine type T under extension, replacing (not freeing) any
// factory already there.
template <class T> void addScriptEngine(std::string extension) {
    // These engines run nothing but their own code, so their confined engine is a plain one.
    struct TScriptEngineFactory : ScriptEngineFactory {
        ScriptEngine* createScriptEngine() override { return new T; }
        ScriptEngine* createConfinedScriptEngine(const std::string&) override { return new T; }
    };
    // One factory per engine type, in static storage: factories live until the program ends
    // and are never freed, also when a later registration replaces them.
    static TScriptEngineFactory factory;
    scriptEngineFactories[extension] = &factory;
}
