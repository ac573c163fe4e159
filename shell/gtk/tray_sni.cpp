// The StatusNotifierItem (org.kde.StatusNotifierItem) and its menu (com.canonical.dbusmenu), both
// exported with GDBus. Hosts read the layout ahead of time and size the menu from what they hold
// when it opens, so the exported menu is rebuilt whenever the program says its menu changed, and
// held back while a host has it open. The rows a host last read keep answering clicks after a
// rebuild: libdbusmenu-qt hosts say the menu closed before they send the click on its row.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/tray.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)xml";

std::atomic<int> g_counter{0};

// One row of the exported menu: its id, its properties and, for a program item, the model item
// that a click hands to the target.
struct Row {
    gint32 id = 0;
    std::vector<std::pair<std::string, GVariant*>> props;  // floating refs sunk on build
    std::optional<status::Item> item;
};

GVariant* bytes_variant(std::span<const std::uint8_t> b) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, b.data(), b.size(), 1);
}

// dbusmenu labels take "_" as the mnemonic mark; ours are plain text.
std::string menu_label(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

void collect_labels(const status::Node& n, double top_offset, double parent_h,
                    std::vector<std::pair<double, std::string>>& out) {
    const double top = top_offset + parent_h - n.frame.y - n.frame.height;
    if (n.kind == status::Node::Kind::Label) out.emplace_back(top, n.text);
    for (auto& c : n.children) collect_labels(c, top, n.frame.height, out);
}

const status::Node* first_image(const status::Node& n) {
    if (n.kind == status::Node::Kind::Image) return &n;
    for (auto& c : n.children)
        if (auto* i = first_image(c)) return i;
    return nullptr;
}

}  // namespace

class SniItem {
  public:
    SniItem(GDBusConnection* bus, GObject* target, const status::ItemSpec& spec)
        : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
          target_(G_OBJECT(g_object_ref(target))),
          spec_(spec) {
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                std::to_string(++g_counter);
        for (int size : {22, 44})
            if (auto pix = panel_icon(spec.icon_png, size)) icons_.push_back(argb(pix.get()));
        static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
        GErrorPtr err;
        GError* e = nullptr;
        // Built before any host can ask, so the first layout a host reads is the real one.
        rebuild();
        item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
        item_reg_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0],
                                                      &vtable, this, nullptr, &e);
        err.reset(e);
        e = nullptr;
        menu_reg_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0],
                                                      &vtable, this, nullptr, &e);
        if (err || e) std::fprintf(stderr, "status item: %s\n", (err ? err.get() : e)->message);
        if (e) g_error_free(e);
        own_ =
            g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                         on_acquired, nullptr, this, nullptr);
    }

    ~SniItem() {
        // Releasing the name is what makes the watcher drop the item.
        g_bus_unown_name(own_);
        if (item_reg_) g_dbus_connection_unregister_object(bus_, item_reg_);
        if (menu_reg_) g_dbus_connection_unregister_object(bus_, menu_reg_);
        g_dbus_node_info_unref(item_info_);
        g_dbus_node_info_unref(menu_info_);
        drop(rows_);
        drop(shown_);
        for (auto* v : icons_) g_variant_unref(v);
        g_object_unref(target_);
        g_object_unref(bus_);
    }

    // Rebuilt at once, or when the host closes the menu it has open.
    void menu_changed() {
        if (open_)
            pending_ = true;
        else
            rebuild();
    }

    void register_with_watcher() {
        if (!acquired_) return;
        g_dbus_connection_call(bus_, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               5000, nullptr, nullptr, nullptr);
    }

  private:
    static void on_acquired(GDBusConnection*, const char*, gpointer self) {
        auto* s = static_cast<SniItem*>(self);
        s->acquired_ = true;
        s->register_with_watcher();
    }

    static GVariant* argb(GdkPixbuf* pix) {
        const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
        const int stride = gdk_pixbuf_get_rowstride(pix);
        const guchar* px = gdk_pixbuf_get_pixels(pix);
        std::vector<std::uint8_t> out;
        out.reserve(size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const guchar* p = px + y * stride + x * 4;
                // ARGB32 in network byte order, not premultiplied.
                out.insert(out.end(), {p[3], p[0], p[1], p[2]});
            }
        return g_variant_ref_sink(g_variant_new("(ii@ay)", w, h, bytes_variant(out)));
    }

    GVariant* pixmaps() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        for (auto* v : icons_) g_variant_builder_add_value(&b, v);
        return g_variant_builder_end(&b);
    }

    static GVariant* empty_pixmaps() {
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }

    GVariant* item_property(const std::string& p) const {
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("corvanta-dudo");
        if (p == "Title") return g_variant_new_string(spec_.tooltip.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmaps();
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
        if (p == "IconName" || p == "IconThemePath" || p == "OverlayIconName" ||
            p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), spec_.tooltip.c_str(),
                                 tooltip_body_.c_str());
        if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    GVariant* menu_property(const std::string& p) const {
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    static GVariant* on_get(GDBusConnection*, const char*, const char* path, const char*,
                            const char* prop, GError** error, gpointer self) {
        auto* s = static_cast<SniItem*>(self);
        GVariant* v =
            g_str_equal(path, kItemPath) ? s->item_property(prop) : s->menu_property(prop);
        if (!v)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
        return v;
    }

    // ---- the menu ----

    static void drop(std::vector<Row>& rows) {
        for (auto& r : rows)
            for (auto& [k, v] : r.props) g_variant_unref(v);
        rows.clear();
    }

    static void add(Row& r, const char* key, GVariant* v) {
        r.props.emplace_back(key, g_variant_ref_sink(v));
    }

    // Rows from the model: custom views become rows of their texts (the first with the view's
    // image as its icon); dbusmenu has no custom views, colours or tooltips. Key equivalents are
    // left out: the host owns its open menu and delivers no keys to us, so a hint would promise a
    // key that does nothing.
    std::vector<Row> rows_from(const status::Menu& menu, std::string& tooltip_body) {
        std::vector<Row> rows;
        tooltip_body.clear();
        for (auto& item : menu.items) {
            switch (item.kind) {
                case status::Item::Kind::Separator: {
                    Row r;
                    add(r, "type", g_variant_new_string("separator"));
                    rows.push_back(std::move(r));
                    break;
                }
                case status::Item::Kind::View: {
                    std::vector<std::pair<double, std::string>> labels;
                    collect_labels(*item.view, 0, item.view->frame.height, labels);
                    std::stable_sort(labels.begin(), labels.end(),
                                     [](auto& a, auto& b) { return a.first < b.first; });
                    const status::Node* image = first_image(*item.view);
                    for (size_t i = 0; i < labels.size(); ++i) {
                        Row r;
                        add(r, "label", g_variant_new_string(menu_label(labels[i].second).c_str()));
                        add(r, "enabled", g_variant_new_boolean(FALSE));
                        if (i == 0 && image) add(r, "icon-data", bytes_variant(image->png));
                        rows.push_back(std::move(r));
                    }
                    break;
                }
                case status::Item::Kind::SectionTitle:
                case status::Item::Kind::Action: {
                    Row r;
                    add(r, "label", g_variant_new_string(menu_label(item.title).c_str()));
                    if (!item.enabled) add(r, "enabled", g_variant_new_boolean(FALSE));
                    if (item.action == status::Action::Toggle) {
                        add(r, "toggle-type", g_variant_new_string("checkmark"));
                        add(r, "toggle-state", g_variant_new_int32(item.state ? 1 : 0));
                        if (!item.tooltip.empty()) {
                            add(r, "accessible-desc", g_variant_new_string(item.tooltip.c_str()));
                            tooltip_body += (tooltip_body.empty() ? "" : "\n") + item.tooltip +
                                            (item.state ? ": on" : ": off");
                        }
                    }
                    if (item.kind == status::Item::Kind::Action) r.item = item;
                    rows.push_back(std::move(r));
                    break;
                }
            }
        }
        return rows;
    }

    static std::string fingerprint(const std::vector<Row>& rows) {
        std::string out;
        for (auto& r : rows) {
            for (auto& [k, v] : r.props) {
                GCharPtr text(g_variant_print(v, FALSE));
                out += k + "=" + text.get() + ";";
            }
            out += "\n";
        }
        return out;
    }

    // Builds the menu from the target and announces it when it differs from the last one. A
    // changed menu gets ids never used before: dbusmenu hosts keep what they learnt of an id
    // (toggle-type, …) across layouts, so an id must never come to name a row with other
    // properties.
    void rebuild() {
        pending_ = false;
        std::string body;
        auto rows = rows_from(target_menu(target_, measure_label), body);
        auto print = fingerprint(rows);
        if (print == print_) return drop(rows);
        // The rows a host read stay until it has read newer ones: its click may still name them.
        if (read_) {
            drop(shown_);
            shown_ = std::exchange(rows_, {});
        }
        drop(rows_);
        rows_ = std::move(rows);
        read_ = false;
        for (auto& r : rows_) r.id = next_id_ < G_MAXINT32 ? next_id_++ : (next_id_ = 1);
        print_ = std::move(print);
        ++revision_;
        g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu",
                                      "LayoutUpdated", g_variant_new("(ui)", revision_, 0),
                                      nullptr);
        if (body != tooltip_body_) {
            // Where the rows' tooltips can be read: the item's own tooltip, under its title.
            tooltip_body_ = body;
            g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                          "NewToolTip", nullptr, nullptr);
        }
    }

    static bool wanted(GVariant* names, const std::string& key) {
        if (!names || g_variant_n_children(names) == 0) return true;
        for (gsize i = 0; i < g_variant_n_children(names); ++i) {
            const char* n = nullptr;
            g_variant_get_child(names, i, "&s", &n);
            if (key == n) return true;
        }
        return false;
    }

    static const Row* find(const std::vector<Row>& rows, int id) {
        for (auto& r : rows)
            if (r.id == id) return &r;
        return nullptr;
    }
    const Row* row(int id) const { return find(rows_, id); }
    // A row the host may be showing: of the current layout, or of the last one it read.
    const Row* shown_row(int id) const {
        const Row* r = row(id);
        return r ? r : find(shown_, id);
    }

    GVariant* props_of(int id, GVariant* names) const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            if (wanted(names, "children-display"))
                g_variant_builder_add(&b, "{sv}", "children-display",
                                      g_variant_new_string("submenu"));
        } else if (const Row* r = row(id)) {
            for (auto& [k, v] : r->props)
                if (wanted(names, k)) g_variant_builder_add(&b, "{sv}", k.c_str(), v);
        }
        return g_variant_builder_end(&b);
    }

    GVariant* node(int id, int depth, GVariant* names) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0)
            for (auto& r : rows_)
                g_variant_builder_add(&children, "v", node(r.id, depth - 1, names));
        return g_variant_new("(i@a{sv}av)", id, props_of(id, names), &children);
    }

    bool valid(int id) const { return id == 0 || row(id); }
    bool valid_event(int id) const { return id == 0 || shown_row(id); }

    void event(int id, const std::string& event_id) {
        // The host says when the root menu opens and closes; a change that came meanwhile waits.
        if (id == 0 && event_id == "opened") open_ = true;
        if (id == 0 && event_id == "closed") {
            open_ = false;
            if (pending_) rebuild();
        }
        // The row as the host showed it, even when a change was applied since: a click does what
        // the clicked row said.
        const Row* r = shown_row(id);
        if (event_id != "clicked" || !r || !r->item) return;
        // Acted on after the reply, outside the D-Bus handler: quitting ends the loop.
        GObject* target = G_OBJECT(g_object_ref(target_));
        post([target, item = *r->item] {
            target_activate(target, item);
            g_object_unref(target);
        });
    }

    // The layout is already current; only a change held back for a host that never said the menu
    // closed is applied here, announced by LayoutUpdated. The answer is always false:
    // libdbusmenu-qt ignores the next LayoutUpdated after a true one, which would cost the change
    // after this one. An opening starts afresh: a host that says "opened" says it after this call,
    // and one that never says it (xfce4-panel) is not left waiting for a "closed" that never comes.
    void about_to_show() {
        open_ = false;
        if (pending_) rebuild();
    }

    static void on_call(GDBusConnection*, const char*, const char* path, const char*,
                        const char* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self) {
        auto* s = static_cast<SniItem*>(self);
        std::string m = method;
        if (g_str_equal(path, kItemPath)) {
            // Hosts that honour ItemIsMenu open the menu themselves; one that activates the item
            // instead (lxqt-panel on a left click) gets what the menu's "Open" does.
            if (m == "Activate") {
                GObject* target = G_OBJECT(g_object_ref(s->target_));
                post([target] {
                    status::Item open;
                    open.action = status::Action::OpenMain;
                    target_activate(target, open);
                    g_object_unref(target);
                });
            }
            return g_dbus_method_invocation_return_value(inv, nullptr);
        }
        if (m == "AboutToShow") {
            int id = 0;
            g_variant_get(params, "(i)", &id);
            if (id == 0) s->about_to_show();
            return g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        }
        if (m == "AboutToShowGroup") {
            GVariantBuilder updates, errors;
            g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            GVariantIter* ids = nullptr;
            g_variant_get(params, "(ai)", &ids);
            int id;
            while (g_variant_iter_next(ids, "i", &id)) {
                if (!s->valid(id))
                    g_variant_builder_add(&errors, "i", id);
                else if (id == 0)
                    s->about_to_show();
            }
            g_variant_iter_free(ids);
            return g_dbus_method_invocation_return_value(
                inv, g_variant_new("(aiai)", &updates, &errors));
        }
        if (m == "GetLayout") {
            int parent = 0, depth = -1;
            GVariant* names = nullptr;
            g_variant_get(params, "(ii@as)", &parent, &depth, &names);
            if (!s->valid(parent)) {
                g_variant_unref(names);
                return g_dbus_method_invocation_return_dbus_error(
                    inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
            }
            GVariant* layout = s->node(parent, depth, names);
            g_variant_unref(names);
            s->read_ = true;
            return g_dbus_method_invocation_return_value(
                inv, g_variant_new("(u@(ia{sv}av))", s->revision_, layout));
        }
        if (m == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(params, "(ai@as)", &ids, &names);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
            int id;
            while (g_variant_iter_next(ids, "i", &id))
                if (s->valid(id))
                    g_variant_builder_add(&b, "(i@a{sv})", id, s->props_of(id, names));
            g_variant_iter_free(ids);
            g_variant_unref(names);
            return g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
        }
        if (m == "GetProperty") {
            int id = 0;
            const char* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            if (const Row* r = s->row(id))
                for (auto& [k, v] : r->props)
                    if (k == name)
                        return g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
            return g_dbus_method_invocation_return_dbus_error(
                inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
        }
        if (m == "Event") {
            int id = 0;
            const char* ev = nullptr;
            GVariant* data = nullptr;
            guint32 ts = 0;
            g_variant_get(params, "(i&svu)", &id, &ev, &data, &ts);
            std::string event_id = ev;
            g_variant_unref(data);
            bool ok = s->valid_event(id);
            if (ok) s->event(id, event_id);
            if (!ok)
                return g_dbus_method_invocation_return_dbus_error(
                    inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
            return g_dbus_method_invocation_return_value(inv, nullptr);
        }
        if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            int id;
            const char* ev;
            GVariant* data;
            guint32 ts;
            while (g_variant_iter_next(events, "(i&svu)", &id, &ev, &data, &ts)) {
                if (s->valid_event(id))
                    s->event(id, ev);
                else
                    g_variant_builder_add(&errors, "i", id);
                g_variant_unref(data);
            }
            g_variant_iter_free(events);
            return g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
        }
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   method);
    }

    GDBusConnection* bus_;
    GObject* target_;
    status::ItemSpec spec_;
    std::string name_;
    std::vector<GVariant*> icons_;
    GDBusNodeInfo* item_info_ = nullptr;
    GDBusNodeInfo* menu_info_ = nullptr;
    guint item_reg_ = 0, menu_reg_ = 0, own_ = 0;
    bool acquired_ = false;
    bool open_ = false;     // a host has the menu open
    bool pending_ = false;  // a change waits for it to close
    gint32 next_id_ = 1;
    std::vector<Row> rows_;
    bool read_ = false;       // a host has read rows_
    std::vector<Row> shown_;  // the rows a host read before rows_, while it may still show them
    std::string print_;
    guint32 revision_ = 0;
    std::string tooltip_body_;
};

SniPtr make_sni_item(GDBusConnection* bus, GObject* target, const status::ItemSpec& spec) {
    return SniPtr(new SniItem(bus, target, spec));
}

void reregister_sni_item(SniItem& item) {
    item.register_with_watcher();
}

void sni_menu_changed(SniItem& item) {
    item.menu_changed();
}

void destroy_sni_item(SniItem* item) {
    delete item;
}

}  // namespace shell::gtk
