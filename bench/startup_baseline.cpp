// qor-startup-baseline[-KIND]: the start-up benchmark's baselines. An empty
// program, built with the C++ runtime alone, with the library (libQORTyx and
// the platform), and with the library and each library that a qortyx command
// needs (libcurl, SQLite, OpenCASCADE), so that its start-up is the loading
// of those libraries and nothing else.
int main() { return 0; }
