// The process entry on Windows: a program without a console window.
#include <windows.h>

#include "../entry.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int)
{
    return RunHost(hInstance);
}
