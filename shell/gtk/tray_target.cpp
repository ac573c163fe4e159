// The menu target class: a GObject type registered at run time under the name the program gives,
// once per process. Each instance keeps a copy of the application handle in "ivars"; "drop_flag"
// says the copy is there, so finalize drops it only then.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "shell/gtk/tray.hpp"

namespace shell::gtk {

namespace {

// The GObject comes first, so a pointer to the object is also a pointer to this struct. The handle
// is built in ivars with placement new, and GObject zero-fills new instances, so drop_flag stays 0
// until a handle exists.
struct TargetInstance {
    GObject parent;
    alignas(AppHandle) unsigned char ivars[sizeof(AppHandle)];
    guint8 drop_flag;
};

struct TargetClass {
    GObjectClass parent;
};

GType g_type = 0;
status::TargetMethods* g_methods = nullptr;  // lives as long as the process

// Only valid on an instance of the registered type whose handle has already been constructed;
// std::launder is needed to reach an object placed in byte storage.
AppHandle& handle_of(GObject* obj) {
    return *std::launder(
        reinterpret_cast<AppHandle*>(reinterpret_cast<TargetInstance*>(obj)->ivars));
}

void target_finalize(GObject* obj) {
    auto* self = reinterpret_cast<TargetInstance*>(obj);
    if (self->drop_flag) {
        handle_of(obj).~AppHandle();
        self->drop_flag = 0;
    }
    // Chains to the parent class after the handle is destroyed, so GObject's own cleanup still
    // runs.
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(obj)))->finalize(obj);
}

void target_class_init(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->finalize = target_finalize;
}

GType register_class(const std::string& name, const status::TargetMethods& methods) {
    static std::once_flag once;
    // Runs once per process: later calls get the first type back, even with a different name or
    // methods. A name that is already taken aborts.
    std::call_once(once, [&] {
        if (g_type_from_name(name.c_str()) != 0) {
            std::fprintf(stderr,
                         "Unable to create class %s: a class with that name may already exist\n",
                         name.c_str());
            std::abort();
        }
        GTypeInfo info{};
        info.class_size = sizeof(TargetClass);
        info.class_init = target_class_init;
        info.instance_size = sizeof(TargetInstance);
        // Copied before the type exists and never freed, so every instance shares one table.
        g_methods = new status::TargetMethods(methods);
        g_type = g_type_register_static(G_TYPE_OBJECT, name.c_str(), &info, GTypeFlags(0));
    });
    return g_type;
}

}  // namespace

GObjectPtr<GObject> new_menu_target(const std::string& class_name,
                                    const status::TargetMethods& methods, const AppHandle& app) {
    GType type = register_class(class_name, methods);
    auto* obj = static_cast<GObject*>(g_object_new(type, nullptr));
    auto* self = reinterpret_cast<TargetInstance*>(obj);
    new (self->ivars) AppHandle(app);
    self->drop_flag = 1;
    return adopt(obj);
}

status::Menu target_menu(GObject* target, const status::Measure& measure) {
    return g_methods->menu_needs_update(handle_of(target), measure);
}

void target_activate(GObject* target, const status::Item& item) {
    const AppHandle& app = handle_of(target);
    // Toggle passes the item so the method can read its state; None does nothing.
    switch (item.action) {
        case status::Action::OpenMain:
            g_methods->open_main(app);
            break;
        case status::Action::Quit:
            g_methods->quit(app);
            break;
        case status::Action::Toggle:
            g_methods->toggle(app, &item);
            break;
        case status::Action::None:
            break;
    }
}

}  // namespace shell::gtk
