#pragma once
// The CLIPBOARD and PRIMARY selections through GTK: the user's selections
// saved with every target their owners offer, our own text put there for a
// paste, and the saved forms offered again once the paste has fetched our
// text (we own a selection until another application takes it).
#include "Platform/Insertion.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform::clipboard {

// Asks the owners of the CLIPBOARD (and of PRIMARY `withPrimary`) for
// every form, one request at a time, from the main loop; `done` gets what
// arrived within a bound (main thread). A selection whose forms we offer
// ourselves is taken as we hold it, asking nobody.
void snapshot(bool withPrimary, std::function<void(ClipboardSnapshot)> done);
// Our text on the CLIPBOARD, in every text form.
void setText(const std::string& text);
// The text of setText on the PRIMARY selection as well.
void offerOnPrimaryToo();
std::optional<std::string> text();
// Whether we still own the CLIPBOARD with `text` on it (asks no other owner).
bool holdsText(const std::string& text);
void restore(const ClipboardSnapshot& snapshot);

// What we own on the CLIPBOARD and PRIMARY, handed to `program` (the
// keeper, a process of its own that serves it once we have gone), so the
// user's clipboard does not end with this process. A restore still waiting
// for its paste to be fetched hands on the user's forms, as it would have put
// them back. Waits for the keeper at most `boundSeconds`. Main thread, as the
// program quits. The keeper's process when one took over, else -1.
int handOnAtExit(const std::filesystem::path& program, double boundSeconds);

}  // namespace platform::clipboard
