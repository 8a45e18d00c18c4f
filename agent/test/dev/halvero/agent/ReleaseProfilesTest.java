package dev.halvero.agent;

import static dev.halvero.agent.PhoneFixture.control;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The agents' main paths on the Android releases the virtual phone can be. */
class ReleaseProfilesTest {
    static final String T = PhoneFixture.TOKEN;
    static final byte[] STATUS_OFF = {'O', 'R', 'S', '1', 1, 1, 1, 0};
    static final byte[] STATUS_ON = {'O', 'R', 'S', '1', 1, 1, 0, 0};

    static final byte[] STATUS_REFUSED = {'O', 'R', 'S', '1', 1, 1, 2, 0};
    static final String SERVICES = "DisplayControl loader=ClassLoaderFactory";

    /** Where this release keeps the panel's token: SurfaceControl on 13, then DisplayControl. */
    static String panelRoute(int sdk) {
        return sdk <= 33 ? "SurfaceControl" : SERVICES;
    }

    /** Where this release makes displays in the compositor: SurfaceControl up to 14. */
    static String compositorRoute(int sdk) {
        return sdk <= 34 ? "SurfaceControl" : SERVICES;
    }

    private static List<String> power(PhoneFixture phone) throws Exception {
        return phone.eventBodies().stream().filter(e -> e.startsWith("power ")).collect(Collectors.toList());
    }

    @ParameterizedTest
    @ValueSource(ints = {33, 34, 35, 36})
    void controlAgentStartsTouchesAndSwitchesThePanel(int sdk) throws Exception {
        try (PhoneFixture phone = new PhoneFixture(sdk)) {
            phone.startReady("ControlStreamMain", T);
            phone.waitForLog(T + " route input=InputManager.injectInputEvent", 2000);
            try (PhoneFixture.Connection c = phone.connect("orvane_control_" + T)) {
                c.write(control(1, 0, 5000, 5000, 0));
                c.write(control(1, 1, 5000, 5000, 0));
                phone.waitForEvent(e -> e.startsWith("motion action=1 source=4098 count=1 id0=0 tool0=1 x0=540.0 y0=1170.0"),
                        5000, "touch up at the centre");
                c.write(control(4, 1, 0, 0, 0));
                assertArrayEquals(STATUS_OFF, c.read(8, 5000), "status: panel off");
                phone.waitForLog(T + " route panel=" + panelRoute(sdk), 2000);
                c.write(control(4, 0, 0, 0, 0));
                assertArrayEquals(STATUS_ON, c.read(8, 5000), "status: panel on");
                phone.waitForLog("panel restored mode=2 applied=true reason=host asked", 2000);
                assertEquals(List.of("power mode=0", "power mode=2"), power(phone));
                assertEquals(1, phone.log().stream().filter(l -> l.contains(" route panel=")).count());

                byte[] text = "héllo 👋 你好".getBytes(StandardCharsets.UTF_8);
                c.write(PhoneFixture.controlRecord(3, 0, text.length, 0, 0, 9, text));
                phone.waitForEvent(e -> e.equals("text héllo 👋 你好"), 5000, "the pasted text");
            }
        }
    }

    /**
     * A phone whose native loader lets the agent reach no DisplayControl: the panel request
     * is refused with its own status, the screen is never touched, and nothing claims it is off.
     * On 15 and 16 a plain class loader still reaches it where the ART module has the
     * same-partition rule.
     */
    @ParameterizedTest
    @CsvSource({"34, true, none", "35, false, none", "35, true, DisplayControl loader=PathClassLoader",
        "36, true, DisplayControl loader=PathClassLoader"})
    void panelWithoutAFactoryNamespace(int sdk, boolean samePartition, String route) throws Exception {
        try (PhoneFixture phone = new PhoneFixture(sdk)) {
            phone.set("nativeloader.shared_namespace", "false");
            phone.set("nativeloader.same_partition", Boolean.toString(samePartition));
            phone.startReady("ControlStreamMain", T);
            try (PhoneFixture.Connection c = phone.connect("orvane_control_" + T)) {
                c.write(control(4, 1, 0, 0, 0));
                phone.waitForLog(T + " route panel=" + route, 2000);
                if (route.equals("none")) {
                    assertArrayEquals(STATUS_REFUSED, c.read(8, 5000), "status: refused");
                    phone.waitForLog("panel off refused: this phone cannot turn its panel off while mirroring", 2000);
                    phone.waitForLog(T + " panel action=1 off=false done=false", 2000);
                    assertEquals(List.of(), power(phone));
                } else {
                    assertArrayEquals(STATUS_OFF, c.read(8, 5000), "status: panel off");
                    assertEquals(List.of("power mode=0"), power(phone));
                }
            }
        }
    }

    /** Android 13's shell lacks CAPTURE_VIDEO_OUTPUT: its mirror is a display made in the compositor. */
    static String mirrorRoute(int sdk) {
        return sdk <= 33 ? "SurfaceControl after java.lang.SecurityException: Requires CAPTURE_VIDEO_OUTPUT"
                : "VirtualDisplayConfig";
    }

    @ParameterizedTest
    @ValueSource(ints = {33, 34, 35, 36})
    void videoStartsTurnsAndAnswersAKeyFrameRequest(int sdk) throws Exception {
        try (PhoneFixture phone = new PhoneFixture(sdk)) {
            phone.startReady("VideoStreamMain", "1080", "2340", "8000000", T);
            try (PhoneFixture.Connection c = phone.connect("orvane_video_" + T)) {
                assertTrue(VideoPacket.read(c, 5000).isConfig());
                assertTrue(VideoPacket.read(c, 5000).isKey());
                phone.waitForLog(T + " route mirror=" + mirrorRoute(sdk), 2000);
                phone.set("display.rotation", "1");
                VideoPacket p;
                do {
                    p = VideoPacket.read(c, 5000);
                    assertNotNull(p, "stream continues across the rebuild");
                } while (p.sequence != 0);
                assertTrue(p.isConfig());
                phone.waitForLog(T + " start encoder=c2.orvane.avc.encoder width=2340 height=1080", 2000);
                for (int i = 0; i < 5; i++) {
                    VideoPacket.read(c, 5000);
                }
                c.write(new byte[] {'K'});
                boolean key = false;
                for (int i = 0; i < 5 && !key; i++) {
                    key = VideoPacket.read(c, 5000).isKey();
                }
                assertTrue(key, "a key frame within five packets of the request");
            }
            assertEquals(1, phone.log().stream().filter(l -> l.contains(" route mirror=")).count(),
                    "the route is logged once per start");
        }
    }

    /** A phone whose shell may not make a mirroring virtual display gets a display made in the compositor. */
    @ParameterizedTest
    @ValueSource(ints = {34, 35, 36})
    void mirroringFallsBackToACompositorDisplay(int sdk) throws Exception {
        try (PhoneFixture phone = new PhoneFixture(sdk)) {
            phone.set("display.capture_video_output", "false");
            phone.startReady("VideoStreamMain", "1080", "2340", "8000000", T);
            try (PhoneFixture.Connection c = phone.connect("orvane_video_" + T)) {
                assertTrue(VideoPacket.read(c, 5000).isConfig());
                assertTrue(VideoPacket.read(c, 5000).isKey(), "the compositor display feeds the encoder");
                phone.waitForLog(T + " route mirror=" + compositorRoute(sdk)
                        + " after java.lang.SecurityException: Requires ", 2000);
                phone.set("display.rotation", "1");
                VideoPacket p;
                do {
                    p = VideoPacket.read(c, 5000);
                    assertNotNull(p, "stream continues across the rebuild");
                } while (p.sequence != 0);
                assertTrue(VideoPacket.read(c, 5000).isKey());
            }
            List<String> displays = phone.eventBodies().stream().filter(e -> e.startsWith("display "))
                    .collect(Collectors.toList());
            assertEquals(List.of("display create name=Orvane Connect secure=false", "display destroy",
                    "display create name=Orvane Connect secure=false"), displays.subList(0, 3));
        }
    }

    @ParameterizedTest
    @ValueSource(ints = {33, 34, 35, 36})
    void audioStarts(int sdk) throws Exception {
        try (PhoneFixture phone = new PhoneFixture(sdk)) {
            phone.startReady("AudioStreamMain", T);
            phone.waitForLog(T + " route audio=AudioManager.registerAudioPolicy", 2000);
            try (PhoneFixture.Connection c = phone.connect("orvane_audio_" + T)) {
                assertNotNull(c.read(19200, 3000), "a tenth of a second of PCM");
            }
        }
    }
}
