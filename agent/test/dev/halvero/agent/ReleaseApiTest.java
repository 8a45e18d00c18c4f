package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Which hidden classes and methods each release's system image offers, seen the way the
 * agent looks for them (getMethod, and a class loader over services.jar).
 */
class ReleaseApiTest {
    static final String SC = "android.view.SurfaceControl";
    static final String TX = "android.view.SurfaceControl$Transaction";
    static final String DC = "com.android.server.display.DisplayControl";
    static final String IMG = "android.hardware.input.InputManagerGlobal";
    static final String IM = "android.hardware.input.InputManager";
    static final String SCAP = "android.window.ScreenCapture";
    static final String BINDER = "android.os.IBinder";
    static final String SURFACE = "android.view.Surface";
    static final String RECT = "android.graphics.Rect";
    static final String EVENT = "android.view.InputEvent";
    static final String AM = "android.media.AudioManager";
    static final String POLICY = "android.media.audiopolicy.AudioPolicy";
    static final String DMG = "android.hardware.display.DisplayManagerGlobal";
    static final String CONTEXT = "android.content.Context";
    static final String PROJECTION = "android.media.projection.MediaProjection";
    static final String CONFIG = "android.hardware.display.VirtualDisplayConfig";
    static final String CALLBACK = "android.hardware.display.VirtualDisplay$Callback";
    static final String EXECUTOR = "java.util.concurrent.Executor";

    /** {class, method, parameter types...} and the releases that have it. */
    static Stream<Arguments> table() {
        return Stream.of(
                row(List.of(33), SC, "getPhysicalDisplayIds"),
                row(List.of(33), SC, "getPhysicalDisplayToken", "long"),
                row(List.of(33, 34, 35, 36), SC, "setDisplayPowerMode", BINDER, "int"),
                row(List.of(33, 34, 35, 36), TX, "setDisplaySurface", BINDER, SURFACE),
                row(List.of(33, 34, 35, 36), TX, "setDisplayProjection", BINDER, "int", RECT, RECT),
                row(List.of(33, 34, 35, 36), TX, "setDisplayLayerStack", BINDER, "int"),
                row(List.of(33, 34, 35, 36), TX, "apply"),
                row(List.of(34, 35, 36), DC, "getPhysicalDisplayIds"),
                row(List.of(34, 35, 36), DC, "getPhysicalDisplayToken", "long"),
                row(List.of(33, 34), SC, "createDisplay", "java.lang.String", "boolean"),
                row(List.of(33, 34), SC, "destroyDisplay", BINDER),
                row(List.of(34), DC, "createDisplay", "java.lang.String", "boolean"),
                row(List.of(34), DC, "createDisplay", "java.lang.String", "boolean", "float"),
                row(List.of(34), DC, "destroyDisplay", BINDER),
                row(List.of(35, 36), DC, "createVirtualDisplay", "java.lang.String", "boolean"),
                row(List.of(35), DC, "createVirtualDisplay", "java.lang.String", "boolean", "java.lang.String", "float"),
                row(List.of(36), DC, "createVirtualDisplay", "java.lang.String", "boolean", "boolean", "java.lang.String",
                        "float"),
                row(List.of(35, 36), DC, "destroyVirtualDisplay", BINDER),
                row(List.of(), AM, "registerAudioPolicyStatic", POLICY),
                row(List.of(33, 34, 35, 36), AM, "registerAudioPolicy", POLICY),
                row(List.of(33, 34, 35, 36), AM, "unregisterAudioPolicy", POLICY),
                row(List.of(33), DMG, "createVirtualDisplay", CONTEXT, PROJECTION, CONFIG, CALLBACK, EXECUTOR, CONTEXT),
                row(List.of(34, 35, 36), DMG, "createVirtualDisplay", CONTEXT, PROJECTION, CONFIG, CALLBACK, EXECUTOR),
                row(List.of(33, 34, 35, 36), IM, "injectInputEvent", EVENT, "int"),
                row(List.of(34, 35, 36), IMG, "injectInputEvent", EVENT, "int"),
                row(List.of(34, 35, 36), SCAP, "captureDisplay", "android.window.ScreenCapture$DisplayCaptureArgs"));
    }

    static Arguments row(List<Integer> releases, String owner, String method, String... parameters) {
        return Arguments.of(releases, owner, method, List.of(parameters));
    }

    static Path systemImage(int sdk) {
        return Paths.get(PhoneFixture.hostJar()).toAbsolutePath().getParent().resolve("levels")
                .resolve(Integer.toString(sdk)).resolve("system");
    }

    /** The framework of one release over the host layer, and services.jar in a loader of its own. */
    static ClassLoader[] release(int sdk) throws Exception {
        Path image = systemImage(sdk);
        ClassLoader framework = new URLClassLoader(new URL[] {image.resolve("framework/framework.jar").toUri().toURL()},
                ReleaseApiTest.class.getClassLoader());
        ClassLoader services = new URLClassLoader(new URL[] {image.resolve("framework/services.jar").toUri().toURL()},
                framework);
        return new ClassLoader[] {framework, services};
    }

    static Class<?> type(ClassLoader loader, String name) throws ClassNotFoundException {
        switch (name) {
            case "long": return long.class;
            case "int": return int.class;
            case "boolean": return boolean.class;
            case "float": return float.class;
            default: return Class.forName(name, false, loader);
        }
    }

    @ParameterizedTest
    @MethodSource("table")
    void eachReleaseOffersExactlyItsMethods(List<Integer> releases, String owner, String method,
            List<String> parameters) throws Exception {
        for (int sdk = 33; sdk <= 36; sdk++) {
            ClassLoader[] loaders = release(sdk);
            ClassLoader loader = owner.equals(DC) ? loaders[1] : loaders[0];
            boolean found;
            try {
                Class<?> c = Class.forName(owner, false, loader);
                List<Class<?>> types = new ArrayList<>();
                for (String p : parameters) {
                    types.add(type(loader, p));
                }
                c.getMethod(method, types.toArray(new Class<?>[0]));
                found = true;
            } catch (ClassNotFoundException | NoSuchMethodException e) {
                found = false;
            }
            assertEquals(releases.contains(sdk), found, owner + "." + method + parameters + " on " + sdk);
        }
    }

    @ParameterizedTest
    @MethodSource("releases")
    void displayControlLivesOnlyInServicesJar(int sdk) throws Exception {
        ClassLoader[] loaders = release(sdk);
        assertThrows(ClassNotFoundException.class, () -> Class.forName(DC, false, loaders[0]));
    }

    static Stream<Integer> releases() {
        return Stream.of(33, 34, 35, 36);
    }

    /** Its natives answer only once the server library is loaded for its own class loader. */
    @ParameterizedTest
    @org.junit.jupiter.params.provider.ValueSource(ints = {34, 35, 36})
    void displayControlWithoutItsLibraryFailsToLink(int sdk) throws Exception {
        Class<?> control = Class.forName(DC, true, release(sdk)[1]);
        java.lang.reflect.InvocationTargetException e = assertThrows(java.lang.reflect.InvocationTargetException.class,
                () -> control.getMethod("getPhysicalDisplayIds").invoke(null));
        assertTrue(e.getCause() instanceof UnsatisfiedLinkError, String.valueOf(e.getCause()));
    }
}
