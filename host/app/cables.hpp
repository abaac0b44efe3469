#pragma once
// Cables between modules: what a patch's "cords" and the commands' --cable give, in one form,
// and the checks that every one of them passes before anything plays.
#include <cstddef>
#include <string>
#include <vector>

#include <norvo/engine.hpp>

namespace norvo::host {

// Output `output` of module `fromModule` into input `input` of module `toModule`; all
// counted from 1, as the user names them ("2.out3:1.in1"). Modules are numbered by their place
// in the patch.
struct Cable {
    size_t fromModule = 0;
    int output = 0;
    size_t toModule = 0;
    int input = 0;
};

// Any thread. Reads "A.outN:B.inM"; false with problem (one phrase) when text is not of that
// form. The numbers are not checked against any module here.
bool parseCable(const std::string& text, Cable& cable, std::string& problem);

// Any thread. The cable as parseCable reads it.
std::string cableText(const Cable& cable);

// Main thread. Checks cables against the modules, module N at numbered[N - 1] (null for a
// module of the patch that was not made): each end on a module that exists and was made, each
// jack one it has, and no input given two cables. False with the index of the first bad cable
// in bad and why in problem ("module 3 has no input 7 (it has 6)").
bool checkCables(const std::vector<Cable>& cables, const std::vector<engine::Module*>& numbered,
                 size_t& bad, std::string& problem);

} // namespace norvo::host
