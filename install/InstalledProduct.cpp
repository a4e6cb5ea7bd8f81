#include "updater/Updater.h"

bool Updater::ReadInstalledProduct() { return false; }
