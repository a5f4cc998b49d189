import com.orv.zunjava.NativeTransport;
import java.util.Arrays;

/**
 * One call to a listening zunpeer through NativeTransport alone (no
 * fallback), whose library comes from the jar: every value type and an array
 * there and back.
 *   java -cp zunjava.jar:. OldGlibcCall HOST PORT
 * Prints one line starting "round trip:" and exits 0 when every value came back
 * equal; anything else is a failure.
 */
public final class OldGlibcCall {
    public static void main(String[] args) {
        String text = "Grüße, 世界 😀";
        int[] ints = {1, -2, 1 << 30, Integer.MIN_VALUE};
        int[] back = new int[ints.length];
        try (NativeTransport t = NativeTransport.nativeOpenConnection(args[0], Integer.parseInt(args[1]))) {
            t.sendCall();
            t.sendString("zbsijdtTI" + "i".repeat(ints.length));
            t.sendBool(true);
            t.sendByte((byte) -7);
            t.sendShort((short) 1234);
            t.sendInt(123456789);
            t.sendLong(1L << 40);
            t.sendReal(Math.PI);
            t.sendString(text);
            t.sendOptString(null);
            t.sendOptInt(7);
            t.sendInts(ints, 0, ints.length);
            t.sendFlush();
            byte kind = t.recvMessage();
            boolean same = kind == 2 && t.recvBool() && t.recvByte() == -7 && t.recvShort() == 1234
                    && t.recvInt() == 123456789 && t.recvLong() == 1L << 40 && t.recvReal() == Math.PI
                    && text.equals(t.recvString()) && t.recvOptString() == null
                    && Integer.valueOf(7).equals(t.recvOptInt());
            t.recvInts(back, 0, back.length);
            if (!same || !Arrays.equals(ints, back)) {
                System.out.println("FAILED: the Return (kind " + kind + ") differs from the Call");
                System.exit(1);
            }
        }
        System.out.println("round trip: every value came back equal, on " + System.getProperty("java.vm.name") + " "
                + System.getProperty("java.version") + " (" + System.getProperty("os.arch") + ")");
    }
}
