// Locales and the locale manager: look-ups, the flags of an old server's
// locale, and the changes a server's notifications make.
#include <gtest/gtest.h>

#include "cfg/schema/cfg_locale.h"

namespace {

cfg_locale* locale_with(uint32_t id, uint32_t version) {
    auto* l = new cfg_locale(id);
    l->set_locale_version(version);
    auto* apps = new cfglib_enumerator(6, "AppTypes");
    *apps + cfglib_enumpair(26, "App26", 0x40) + cfglib_enumpair(27, "App27", 0);
    auto* dns = new cfglib_enumerator(5, "DNTypes");
    *dns + cfglib_enumpair(4, "Dn4", 0x10);
    l->add_enumerator(apps);
    l->add_enumerator(dns);
    return l;
}

TEST(LocaleManager, FindsTheOnlyLocaleOrTheOneOfItsId) {
    cfg_locale_manager m;
    EXPECT_EQ(m.get_locale(0), nullptr);
    cfg_locale* seven = new cfg_locale(7);
    ASSERT_TRUE(m.set_locale(seven));
    EXPECT_FALSE(m.set_locale(nullptr));
    // One locale answers every id.
    EXPECT_EQ(m.get_locale(9), seven);
    EXPECT_EQ(m.get_locale(0), seven);
    cfg_locale* eight = new cfg_locale(8);
    ASSERT_TRUE(m.set_locale(eight));
    EXPECT_EQ(m.get_locale(9), nullptr);
    EXPECT_EQ(m.get_locale(8), eight);
    EXPECT_EQ(m.get_locale(0), seven);
    // The walk follows the order they came in.
    cfg_locale_manager::locale_list::TNode* c = nullptr;
    EXPECT_EQ(m.begin_locale(c), seven);
    EXPECT_EQ(m.next_locale(c), eight);
    EXPECT_EQ(m.next_locale(c), nullptr);
    m.remove_locale(7);
    EXPECT_EQ(m.locale_count(), 1);
    EXPECT_EQ(m.get_locale(7), eight); // the only one left answers again
    m.remove_locale(5);                // the only one: removed as well
    EXPECT_EQ(m.locale_count(), 0);
    m.remove_locale(5);
}

TEST(Locale, FlagsOfAnOldServersLocaleComeFromTheBuiltInLists) {
    cfg_locale* old_one = locale_with(1, 99);
    cfg_locale* new_one = locale_with(2, 100);
    struct Row {
        uint32_t e, pair, old_flags, new_flags;
    };
    for (Row r : {Row{6, 26, 5, 0x40}, Row{6, 27, 1, 0}, Row{6, 1, 4, 0}, Row{6, 29, 5, 0}, Row{6, 102, 4, 0},
                  Row{6, 103, 0, 0}, Row{6, 0, 0, 0}, Row{5, 4, 8, 0x10}, Row{5, 31, 8, 0}, Row{5, 7, 0, 0},
                  Row{9, 26, 0, 0}}) {
        EXPECT_EQ(old_one->get_pair_flag(r.e, r.pair), r.old_flags) << r.e << "/" << r.pair;
        EXPECT_EQ(new_one->get_pair_flag(r.e, r.pair), r.new_flags) << r.e << "/" << r.pair;
    }
    EXPECT_STREQ(new_one->get_pair_name(6, 27), "App27");
    EXPECT_EQ(new_one->get_pair_name(6, 28), nullptr);
    EXPECT_EQ(new_one->get_pair_name(8, 1), nullptr);
    delete old_one;
    delete new_one;
}

TEST(LocaleManager, ChangeNotificationsAddRenameAndDelete) {
    cfg_locale_manager m;
    cfg_locale* l = locale_with(3, 100);
    ASSERT_TRUE(m.set_locale(l));
    ASSERT_TRUE(m.set_locale(new cfg_locale(4)));

    // Rename and re-flag a value that exists (any action but add or delete).
    m.update_locale(3, 2, 6, 27, "Renamed", 9);
    EXPECT_STREQ(l->get_pair_name(6, 27), "Renamed");
    EXPECT_EQ(l->get_pair_flag(6, 27), 9u);
    // An action other than add does not add a missing value.
    m.update_locale(3, 2, 6, 50, "New", 1);
    EXPECT_EQ(l->get_pair(6, 50), nullptr);
    m.update_locale(3, 1, 6, 50, "New", 1);
    EXPECT_STREQ(l->get_pair_name(6, 50), "New");
    // Add on an existing value renames it.
    m.update_locale(3, 1, 6, 50, "Newer", 2);
    EXPECT_STREQ(l->get_pair_name(6, 50), "Newer");
    EXPECT_EQ(l->get_pair_flag(6, 50), 2u);

    // Deleting the last value removes the enumeration; an add makes it again.
    m.update_locale(3, 3, 5, 4, nullptr, 0);
    EXPECT_EQ(l->get_enumerator(5u), nullptr);
    m.update_locale(3, 2, 5, 4, "Dn4", 0);
    EXPECT_EQ(l->get_enumerator(5u), nullptr);
    m.update_locale(3, 1, 5, 4, "Dn4", 8);
    ASSERT_NE(l->get_enumerator(5u), nullptr);
    EXPECT_EQ(l->get_pair_flag(5, 4), 8u);
    EXPECT_EQ(l->get_enumerator(5u)->name.GetLength(), 0);

    // A locale not held, or id 0 with action 0, changes nothing.
    m.update_locale(11, 1, 6, 60, "X", 0);
    m.update_locale(0, 0, 6, 60, "X", 0);
    EXPECT_EQ(l->get_pair(6, 60), nullptr);
    EXPECT_EQ(m.get_locale(4)->enumerator_count(), 0);
    // Id 0 with another action reaches the first locale.
    m.update_locale(0, 1, 6, 60, "X", 0);
    EXPECT_NE(l->get_pair(6, 60), nullptr);
    // Deleting a value of an enumeration not held does nothing.
    m.update_locale(3, 3, 42, 1, nullptr, 0);
    EXPECT_EQ(l->enumerator_count(), 2);
}

} // namespace
