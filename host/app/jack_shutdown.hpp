#pragma once
// Whether a JACK server shut the program's stream down. RtAudio's own handler of that event
// closes the stream on a thread that it starts there, and libjack then cancels its threads
// wherever they are (the one that called the handler was printing at the time: the program
// aborted; one in the C library's message catalogue left that lock held: the program hung on
// exit). The program takes the event itself instead, and leaves such a stream alone.
namespace norvo::host::jack {

// Main thread, before a stream is opened.
void forgetShutdown();
// Any thread. True once the server shut down a stream opened since forgetShutdown.
bool shutDown();

} // namespace norvo::host::jack
