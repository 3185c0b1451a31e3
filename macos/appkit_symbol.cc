// Built only by the Mac check, which expects the link to refuse it: it links Foundation
// alone, and NSPasteboardTypeString is AppKit's, though its name is like Foundation's.
extern "C" const void* const NSPasteboardTypeString;

int main() { return NSPasteboardTypeString != nullptr ? 0 : 1; }
