// Test module: one entry point, found by name.
extern "C" int testmod_answer() { return 42; }
