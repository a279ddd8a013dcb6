// What a DAW's scanner reads from the module: the bundle layout, the VST3
// factory and its class descriptions, queried through the raw interfaces.
#include "host/HostFixture.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>

using namespace Steinberg;

namespace
{
// The module opened, entered and its factory taken, as the VST3 module rules ask.
class RawModule
{
public:
    // The constructor reports nothing itself: whatever step fails leaves its member at the
    // default, so each test has to assert on the member it needs before using it.
    RawModule()
    {
        // RTLD_NOW resolves the module's undefined symbols during the load, so an unresolved one
        // fails here and not at a first call. RTLD_LOCAL keeps its symbols out of the lookup for
        // libraries loaded later.
        handle = ::dlopen(kelvoraModuleBinary().getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;

        using Entry = bool (*)(void*);
        using GetFactory = IPluginFactory* (*)();
        // Set only when the entry point exists and returns true, because the destructor uses this
        // flag to pair ModuleExit with a successful ModuleEntry.
        if (auto entry = reinterpret_cast<Entry>(::dlsym(handle, "ModuleEntry")); entry != nullptr && entry(handle))
            entered = true;
        if (auto get = reinterpret_cast<GetFactory>(::dlsym(handle, "GetPluginFactory")); get != nullptr)
            factory = get();
    }

    // Teardown runs in reverse order of set-up. The factory's release() and ModuleExit are code
    // inside the module, so both must run before dlclose can unmap it.
    ~RawModule()
    {
        if (factory != nullptr)
            factory->release();
        if (entered)
            reinterpret_cast<bool (*)()>(::dlsym(handle, "ModuleExit"))();
        if (handle != nullptr)
            ::dlclose(handle);
    }

    void* handle = nullptr;
    bool entered = false;
    IPluginFactory* factory = nullptr;
};

// Builds a string up to the terminator, so the expectations compare characters and not pointer
// addresses.
std::string text(const char8* s) { return s; }
} // namespace

TEST(Factory, BundleHasTheVst3LayoutAndAModuleInfo)
{
    const auto contents = kelvoraBundle().getChildFile("Contents");
    EXPECT_EQ(kelvoraBundle().getFileName(), "Kelvora.vst3");
    EXPECT_TRUE(kelvoraModuleBinary().existsAsFile());
    EXPECT_EQ(kelvoraModuleBinary().getFileName(), "Kelvora.so");
    // Only the suffix is checked, since the folder name starts with the architecture, as in
    // x86_64-linux.
    EXPECT_TRUE(kelvoraModuleBinary().getParentDirectory().getFileName().endsWith("-linux"));

    const auto moduleInfo = juce::JSON::parse(contents.getChildFile("Resources/moduleinfo.json"));
    ASSERT_TRUE(moduleInfo.isObject()) << "moduleinfo.json missing or unreadable";
    EXPECT_EQ(moduleInfo["Name"].toString(), "Kelvora");
    EXPECT_EQ(moduleInfo["Version"].toString(), "2.0.0");
    EXPECT_EQ(moduleInfo["Factory Info"]["Vendor"].toString(), "Kelvora");
    EXPECT_EQ(moduleInfo["Classes"].size(), 3);
}

TEST(Factory, ExportsTheModuleEntryPoints)
{
    RawModule module;
    // The constructor returns as soon as dlopen fails, so no later dlsym replaces the message
    // dlerror gives here.
    ASSERT_NE(module.handle, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(module.handle, "GetPluginFactory"), nullptr);
    EXPECT_NE(::dlsym(module.handle, "ModuleEntry"), nullptr);
    EXPECT_NE(::dlsym(module.handle, "ModuleExit"), nullptr);
    EXPECT_TRUE(module.entered);
}

TEST(Factory, DescribesTheVendorAndThreeClasses)
{
    RawModule module;
    ASSERT_NE(module.factory, nullptr);

    PFactoryInfo info {};
    ASSERT_EQ(module.factory->getFactoryInfo(&info), kResultOk);
    EXPECT_EQ(text(info.vendor), "Kelvora");
    EXPECT_EQ(text(info.url), "");
    EXPECT_EQ(text(info.email), "");
    EXPECT_EQ(info.flags, PFactoryInfo::kUnicode);
    // Pins the number behind the constant as well: kUnicode is 1 << 4, and an additional flag
    // would fail both checks.
    EXPECT_EQ(info.flags, 16);

    IPluginFactory2* factory2 = nullptr;
    // A successful query adds a reference, which the release at the end of the test gives back.
    ASSERT_EQ(module.factory->queryInterface(IPluginFactory2::iid, reinterpret_cast<void**>(&factory2)), kResultOk);

    struct ExpectedClass
    {
        std::string category, subCategories;
    };
    // The order matters: entry i is compared with the factory's class at index i.
    const ExpectedClass expected[] = { { "Audio Module Class", "Fx|Tools" },
                                       { "Component Controller Class", "Fx|Tools" },
                                       { "Plugin Compatibility Class", "" } };

    ASSERT_EQ(factory2->countClasses(), 3);
    for (int i = 0; i < 3; ++i)
    {
        PClassInfo2 cls {};
        ASSERT_EQ(factory2->getClassInfo2(i, &cls), kResultOk);
        EXPECT_EQ(text(cls.category), expected[i].category);
        EXPECT_EQ(text(cls.name), "Kelvora");
        EXPECT_EQ(text(cls.subCategories), expected[i].subCategories) << cls.category;
        EXPECT_EQ(text(cls.vendor), "Kelvora");
        EXPECT_EQ(text(cls.version), "2.0.0");
        EXPECT_EQ(text(cls.sdkVersion), "VST 3.7.12");
        EXPECT_EQ(cls.cardinality, PClassInfo::kManyInstances);
        EXPECT_EQ(cls.classFlags, 0u);
    }
    factory2->release();
}

TEST(Factory, AHostScanSeesAnEffectNamedKelvora)
{
    const auto description = scanKelvora();
    EXPECT_EQ(description.name, "Kelvora");
    EXPECT_EQ(description.manufacturerName, "Kelvora");
    EXPECT_EQ(description.version, "2.0.0");
    EXPECT_EQ(description.pluginFormatName, "VST3");
    // The host's category comes from the audio class's subcategories, not from its "Audio Module
    // Class" category.
    EXPECT_EQ(description.category, "Fx|Tools");
    EXPECT_FALSE(description.isInstrument);
}
