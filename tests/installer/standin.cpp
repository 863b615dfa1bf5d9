// Stands in for launcher.exe when the installer is built and tested on its own.
int wmain() { return 0; }
