/*
 * Checks that an Image refuses sizes its pixel buffer can't fill, and that an ImageHolder hands
 * pictures from one thread to another whole.
 */
#include "platform/compositing/Image.h"

#include <gtest/gtest.h>

#include <thread>

using platform::compositing::Image;
using platform::compositing::ImageHolder;
using platform::compositing::ImageRef;

TEST(Image, RejectsSizesThatDontMatchThePixels) {
    EXPECT_THROW(Image(0, 1, 4, std::vector<std::uint8_t>(4)), std::invalid_argument);
    EXPECT_THROW(Image(2, 1, 4, std::vector<std::uint8_t>(8)), std::invalid_argument);
    // Two rows of 8 bytes need 16, one more than given.
    EXPECT_THROW(Image(2, 2, 8, std::vector<std::uint8_t>(15)), std::invalid_argument);
    // Rows may be longer than their pixels: 8 bytes of pixels and 4 of padding.
    Image padded(2, 2, 12, std::vector<std::uint8_t>(24));
    EXPECT_EQ(padded.row(1) - padded.pixels(), 12);
}

// A reader racing a writer sees only whole pictures: every byte of one image carries its own value.
TEST(ImageHolder, ReaderSeesWholePicturesOnly) {
    ImageHolder holder;
    EXPECT_EQ(holder.load(), nullptr);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 2000; ++i)
            holder.store(Image::make(16, 16, 64, std::vector<std::uint8_t>(1024, std::uint8_t(i))));
        done = true;
    });
    int seen = 0;
    // Goes on until one picture was seen, even if the writer finishes first; its last picture
    // stays in the holder.
    while (!done || seen == 0) {
        if (ImageRef image = holder.load()) {
            std::uint8_t first = image->pixels()[0];
            for (int k = 0; k < 1024; ++k) ASSERT_EQ(image->pixels()[k], first);
            ++seen;
        }
    }
    writer.join();
    holder.clear();
    EXPECT_EQ(holder.load(), nullptr);
}
