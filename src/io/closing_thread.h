// A thread that closes the descriptors of old files beside the run.
//
// The last close of a file that no name leads to any more gives its blocks
// back to the file system, and on one mounted with `discard` (ext4 without a
// journal, say) that close waits until the device has forgotten them: tens of
// milliseconds for a large picture. A thread of its own waits instead, while
// the run writes on; the process ends once every close it was given is done.
#pragma once

namespace stm2bmp {

// Closes `fd` on the closing thread; here and now where that thread cannot
// be made, or when a few closes already wait for it.
void close_beside(int fd);

}  // namespace stm2bmp
