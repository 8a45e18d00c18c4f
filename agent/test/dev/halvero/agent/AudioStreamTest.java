package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import org.junit.jupiter.api.Test;

class AudioStreamTest {
    static final String T = PhoneFixture.TOKEN;
    static final String SOCKET = "orvane_audio_" + T;

    @Test
    void streamsTheTapedMixAsPcmAndUnregistersWhenTheEngineLeaves() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.set("audio.tone_hz", "1000");
            PhoneFixture.Agent agent = phone.startReady("AudioStreamMain", T);
            phone.waitForLog(T + " start mode=loop_back_render sample_rate=48000 keep_playing_on_device=true", 2000);
            phone.waitForLog(T + " listening socket=" + SOCKET, 2000);
            try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
                phone.assertNeverServed(SOCKET);
                // Half a second of 48 kHz stereo 16-bit: 96,000 bytes.
                byte[] pcm = c.read(96000, 3000);
                ByteBuffer samples = ByteBuffer.wrap(pcm).order(ByteOrder.LITTLE_ENDIAN);
                int peak = 0;
                int crossings = 0;
                short previous = 0;
                for (int i = 0; i < pcm.length / 4; i++) {
                    short left = samples.getShort();
                    short right = samples.getShort();
                    assertEquals(left, right, "both channels carry the tone");
                    peak = Math.max(peak, Math.abs(left));
                    if (previous < 0 && left >= 0) {
                        crossings++;
                    }
                    previous = left;
                }
                assertTrue(peak > 4000, "audible tone, peak " + peak);
                assertTrue(crossings >= 490 && crossings <= 510, "1 kHz over 0.5 s, crossings " + crossings);
                phone.waitForLog(T + " tick bytes=", 3000);
            }
            assertEquals(0, agent.exitCode(5000));
            phone.waitForLog(T + " fatal ", 1000);
            phone.waitForLog(T + " policy_unregistered", 1000);
            assertEquals("audiopolicy unregister", phone.eventBodies().get(phone.eventBodies().size() - 1));
        }
    }

    @Test
    void refusesPhonesBeforeAndroid13WithoutReadiness() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.set("sdk", "32");
            PhoneFixture.Agent agent = phone.start("AudioStreamMain", T);
            assertEquals(0, agent.readAllStdout().length, "no readiness byte");
            assertEquals(0, agent.exitCode(5000));
            phone.waitForLog(T + " fatal java.lang.UnsupportedOperationException: "
                    + "Simultaneous device and PC audio requires Android 13 or newer", 1000);
        }
    }
}
