// fg-store-load: how long Ferrygate's start-up load of the store takes.
//
//   fg-store-load N...
//
// For each N, fills a fresh store in a temporary folder with N full slots
// (one commit) and times LoadRegistrations, the best of three.  Prints one
// JSON line per N.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/storeadmin.h"
#include "registrations/regstore.h"

static void FillStore(uint32_t dwSlots)
{
    StoreCreateKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY);
    StoreKey hKey = nullptr;
    if (StoreOpenKey(STORE_ROOT_LOCAL_MACHINE, SZ_REGISTRY_KEY, STORE_SET, &hKey) != 0)
        std::exit(1);
    auto SetNumber = [&](const std::string &sName, uint32_t dw) {
        StoreSetValue(hKey, sName.c_str(), STORE_REG_DWORD, &dw, sizeof dw);
    };
    SetNumber("NumRegistrations", dwSlots);
    for (uint32_t n = 0; n < dwSlots; ++n) {
        std::string s = std::to_string(n);
        SetNumber("Port" + s, 10000 + n % 50000);
        SetNumber("Type" + s, n % 2 ? 17 : 6);
        SetNumber("InternalPort" + s, 80);
        StoreSetValue(hKey, ("InternalAddress" + s).c_str(), STORE_REG_SZ, "127.0.0.1", 9);
    }
    if (StoreCommitKey(hKey) != 0)
        std::exit(1);
    StoreCloseKey(hKey);
}

int main(int argc, char **argv)
{
    char szTemplate[] = "/tmp/fg-store-load-XXXXXX";
    if (argc < 2 || !mkdtemp(szTemplate)) {
        std::fprintf(stderr, "usage: fg-store-load N...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        uint32_t dwSlots = (uint32_t)std::strtoul(argv[i], nullptr, 10);
        std::string sFile = std::string(szTemplate) + "/" + argv[i] + ".db";
        setenv("FERRYGATE_STORE", sFile.c_str(), 1);
        FillStore(dwSlots);
        double dBest = 1e9;
        for (int nRun = 0; nRun < 3; ++nRun) {
            auto tStart = std::chrono::steady_clock::now();
            int nOutcome = LoadRegistrations();
            double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
            if (nOutcome != LOAD_OK || dwNumRegistrations != dwSlots)
                return 1;
            dBest = d < dBest ? d : dBest;
        }
        std::printf("{\"slots\": %u, \"load_s\": %.4f}\n", dwSlots, dBest);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(szTemplate);
    return 0;
}
