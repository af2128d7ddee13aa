// Owners for the GLib objects the OSTree library hands out, and the one way a GError becomes an
// Error: its message is the text and its domain and code travel as a GlibError payload.
//
//   GError* err = nullptr;
//   GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
//   if (!ostree_repo_open(repo.get(), nullptr, &err)) return Unexpected(takeGError(err));
//   if (auto* g = as<GlibError>(e); g && g->code == G_IO_ERROR_NOT_FOUND) ...
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace vt::ostree::glib {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
struct GBytesUnref {
    void operator()(GBytes* b) const {
        if (b) g_bytes_unref(b);
    }
};
struct GPtrArrayUnref {
    void operator()(GPtrArray* a) const {
        if (a) g_ptr_array_unref(a);
    }
};
struct GHashTableUnref {
    void operator()(GHashTable* t) const {
        if (t) g_hash_table_unref(t);
    }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using BytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using PtrArrayPtr = std::unique_ptr<GPtrArray, GPtrArrayUnref>;
using HashTablePtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using CharPtr = std::unique_ptr<char, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A floating variant taken over (a non-floating one gains a reference), so that it is freed on
// every way out.
inline VariantPtr sink(GVariant* v) { return VariantPtr(v ? g_variant_ref_sink(v) : nullptr); }

// The domain and code of the GError an Error was made from.
struct GlibError {
    GQuark domain = 0;
    int code = 0;
};

// Takes the GError over and frees it. A missing error (a call that failed without setting one)
// reads "unknown error" and carries no payload.
inline Error takeGError(GError* err) {
    GErrorPtr owned(err);
    if (!owned) return Error("unknown error");
    return Error::withPayload(owned->message ? owned->message : "unknown error",
                              GlibError{owned->domain, owned->code});
}

// Whether the chain holds a GError of `domain` with `code`.
inline bool isGError(const Error& e, GQuark domain, int code) {
    auto* g = as<GlibError>(e);
    return g && g->domain == domain && g->code == code;
}

}  // namespace vt::ostree::glib
