package dev.halvero.agent;

import android.media.MediaCodecInfo;
import android.media.MediaCodecList;

/** What this phone offers the engine. */
public final class AgentCapabilities {
    static final int ALL_CODECS = 1;
    static final String AVC = "video/avc";

    private AgentCapabilities() {}

    /** CAPABILITY_H264_ENCODER when any encoder handles H.264, else 0. */
    public static int detect() {
        try {
            MediaCodecInfo[] infos = new MediaCodecList(ALL_CODECS).getCodecInfos();
            for (MediaCodecInfo info : infos) {
                if (!info.isEncoder()) {
                    continue;
                }
                for (String type : info.getSupportedTypes()) {
                    if (AVC.equalsIgnoreCase(type)) {
                        return HelloPayload.CAPABILITY_H264_ENCODER;
                    }
                }
            }
        } catch (Exception e) {
            return 0;
        }
        return 0;
    }
}
