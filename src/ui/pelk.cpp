#include "pelk.h"

CPelk::CPelk() : QMainWindow(nullptr) {}
