# Opens a box the page sealed for a remote computer, as that computer does:
# reads {"d": its private key (base64url), "box": the box} on standard input
# and prints the plaintext.
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


req = json.load(sys.stdin)
box = req["box"]
me = ec.derive_private_key(int.from_bytes(b(req["d"]), "big"), ec.SECP256R1())
eph = ec.EllipticCurvePublicNumbers(int.from_bytes(b(box["eph"]["x"]), "big"),
                                    int.from_bytes(b(box["eph"]["y"]), "big"), ec.SECP256R1()).public_key()
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=b(box["salt"]), info=b"vesk device box").derive(me.exchange(ec.ECDH(), eph))
print(AESGCM(key).decrypt(b(box["iv"]), b(box["ct"]) + b(box["tag"]), None).decode())
