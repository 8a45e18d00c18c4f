package dev.halvero.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

class VideoStreamTest {
    static final String T = PhoneFixture.TOKEN;
    static final String SOCKET = "orvane_video_" + T;

    @Test
    void streamsConfigurationThenKeyFrameThenCountedPackets() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            PhoneFixture.Agent agent = phone.startReady("VideoStreamMain", "1080", "2340", "8000000", T);
            phone.waitForLog(T + " listening socket=" + SOCKET, 2000);
            try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
                VideoPacket config = VideoPacket.read(c, 5000);
                assertEquals(1, config.flags);
                assertEquals(0, config.sequence);
                assertEquals(List.of(7, 8), config.nalTypes());
                VideoPacket key = VideoPacket.read(c, 5000);
                assertEquals(2, key.flags);
                assertEquals(1, key.sequence);
                assertTrue(key.nalTypes().contains(5));
                long now = System.nanoTime() / 1000;
                assertTrue(key.ptsUs > 0 && key.ptsUs <= now, "pts on the phone's monotonic clock");
                for (long expected = 2; expected < 10; expected++) {
                    VideoPacket p = VideoPacket.read(c, 5000);
                    assertEquals(expected, p.sequence);
                    assertEquals(0, p.flags);
                }
                phone.waitForLog(T + " start encoder=c2.orvane.avc.encoder width=1080 height=2340 bitrate=8000000", 1000);
                phone.waitForLog(T + " format {", 1000);
                phone.waitForLog(T + " tick packets=", 3000);
            }
            assertEquals(0, agent.exitCode(5000), "the agent ends with its one connection");
            phone.waitForLog(T + " fatal ", 2000);
        }
    }

    @Test
    void secondConnectionIsNeverAccepted() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.startReady("VideoStreamMain", "1080", "2340", "8000000", T);
            try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
                assertNotNull(VideoPacket.read(c, 5000));
                phone.assertNeverServed(SOCKET);
                assertNotNull(VideoPacket.read(c, 5000), "the first connection goes on");
            }
        }
    }

    @Test
    void landscapePhoneStartsWithTheSizeTurned() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.set("display.rotation", "1");
            phone.startReady("VideoStreamMain", "1080", "2340", "8000000", T);
            try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
                VideoPacket.read(c, 5000);
                phone.waitForLog(T + " start encoder=c2.orvane.avc.encoder width=2340 height=1080", 2000);
            }
        }
    }

    @Test
    void rotationRebuildsTheEncoderAndRestartsTheSequence() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.startReady("VideoStreamMain", "1080", "2340", "8000000", T);
            try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
                long last = -1;
                while (last < 5) {
                    last = VideoPacket.read(c, 5000).sequence;
                }
                phone.set("display.rotation", "1");
                VideoPacket p;
                do {
                    p = VideoPacket.read(c, 5000);
                    assertNotNull(p, "stream continues across the rebuild");
                } while (p.sequence != 0);
                assertTrue(p.isConfig());
                VideoPacket key = VideoPacket.read(c, 5000);
                assertEquals(1, key.sequence);
                assertTrue(key.isKey());
                phone.waitForLog(T + " display turned to 2340x1080", 1000);
                phone.waitForLog(T + " rotation rebuild 1080x2340 -> 2340x1080", 1000);
                phone.waitForLog(T + " start encoder=c2.orvane.avc.encoder width=2340 height=1080", 1000);
            }
        }
    }

    @Test
    void keyFrameCommandBringsAKeyFrameOtherBytesDoNot() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.startReady("VideoStreamMain", "1080", "2340", "8000000", T);
            try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
                for (int i = 0; i < 5; i++) {
                    VideoPacket.read(c, 5000);
                }
                c.write(new byte[] {'x', 'k', 0, (byte) 0xff});
                for (int i = 0; i < 15; i++) {
                    assertFalse(VideoPacket.read(c, 5000).isKey(), "no key frame without a request");
                }
                c.write(new byte[] {'K'});
                boolean key = false;
                for (int i = 0; i < 5 && !key; i++) {
                    key = VideoPacket.read(c, 5000).isKey();
                }
                assertTrue(key, "a key frame within five packets of the request");
            }
        }
    }

    /** The real encoder path: ffmpeg's H.264 that a standard decoder reads, and "K" on it too. */
    @Test
    void realEncoderProducesDecodableH264() throws Exception {
        try (PhoneFixture phone = new PhoneFixture()) {
            phone.set("video.encoder", "ffmpeg").set("video.fps", "10");
            phone.startReady("VideoStreamMain", "320", "640", "1000000", T);
            ByteArrayOutputStream stream = new ByteArrayOutputStream();
            try (PhoneFixture.Connection c = phone.connect(SOCKET)) {
                VideoPacket config = VideoPacket.read(c, 15000);
                assertNotNull(config, "first packet");
                assertEquals(1, config.flags);
                assertEquals(List.of(7, 8), config.nalTypes());
                stream.writeBytes(config.payload);
                VideoPacket key = VideoPacket.read(c, 5000);
                assertEquals(2, key.flags);
                assertTrue(key.nalTypes().contains(5));
                assertFalse(key.nalTypes().contains(9), "delimiters are stripped");
                stream.writeBytes(key.payload);
                List<VideoPacket> rest = new ArrayList<>();
                for (int i = 0; i < 4; i++) {
                    rest.add(VideoPacket.read(c, 5000));
                }
                c.write(new byte[] {'K'});
                boolean keyAgain = false;
                for (int i = 0; i < 30 && !keyAgain; i++) {
                    VideoPacket p = VideoPacket.read(c, 5000);
                    rest.add(p);
                    keyAgain = p.isKey() && p.nalTypes().contains(5);
                }
                assertTrue(keyAgain, "key frame after K");
                for (VideoPacket p : rest) {
                    stream.writeBytes(p.payload);
                }
            }
            Path file = phone.dir.resolve("capture.h264");
            Files.write(file, stream.toByteArray());
            Process probe = new ProcessBuilder("ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                    "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", file.toString())
                    .redirectErrorStream(true).start();
            String out = new String(probe.getInputStream().readAllBytes()).trim();
            assertTrue(probe.waitFor(30, TimeUnit.SECONDS));
            String[] fields = out.split(",");
            assertEquals("320", fields[0], out);
            assertEquals("640", fields[1], out);
            assertTrue(Integer.parseInt(fields[2]) >= 6, out);
        }
    }
}
