#pragma once
// A PNG of random pixels (the same for the same side and seed): it hardly
// compresses, so its size is about 3 × side² bytes, as large a copied
// picture as a test needs.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<std::uint8_t> noisePng(int side, unsigned seed = 2026) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    std::mt19937 noise(seed);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side * 3; ++x) pixels[y * stride + x] = static_cast<guchar>(noise());
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::vector<std::uint8_t> png(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return png;
}
