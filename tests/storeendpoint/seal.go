package main

import (
	"bytes"
	"crypto/sha256"
	"fmt"

	"github.com/secure-io/sio-go"
	"github.com/secure-io/sio-go/sioutil"
	"golang.org/x/crypto/argon2"
	"golang.org/x/crypto/pbkdf2"
)

// EncryptData's format with a chosen cipher id: the same stream library,
// the same key parameters, the same layout (salt, id, nonce, fragments).
func sealVariant(id byte, password string, data []byte) ([]byte, error) {
	salt := sioutil.MustRandom(32)
	var key []byte
	cipher := sio.AES_256_GCM
	switch id {
	case 0:
		key = argon2.IDKey([]byte(password), salt, 1, 64*1024, 4, 32)
	case 1:
		key = argon2.IDKey([]byte(password), salt, 1, 64*1024, 4, 32)
		cipher = sio.ChaCha20Poly1305
	case 2:
		key = pbkdf2.Key([]byte(password), salt, 8192, 32, sha256.New)
	default:
		return nil, fmt.Errorf("unknown cipher id %d", id)
	}
	stream, err := cipher.Stream(key)
	if err != nil {
		return nil, err
	}
	nonce := sioutil.MustRandom(stream.NonceSize())
	var out bytes.Buffer
	out.Write(salt)
	out.WriteByte(id)
	out.Write(nonce)
	w := stream.EncryptWriter(&out, nonce, nil)
	if _, err := w.Write(data); err != nil {
		return nil, err
	}
	if err := w.Close(); err != nil {
		return nil, err
	}
	return out.Bytes(), nil
}
