#include "Provider.h"

int main() { return cameraExtensionMain(); }
