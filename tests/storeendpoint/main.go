// A test endpoint for the object store's S3 and admin APIs that judges
// every request with the store's own client libraries: signatures are
// recomputed with minio-go's signer, admin bodies are opened with
// madmin-go's DecryptData and decoded strictly into madmin-go's request
// types, admin answers are sealed with EncryptData. Buckets and IAM state
// live in memory. Unsigned /__test/ routes reset it, switch its answers,
// seed objects, and report its state and the requests it received.
//
//	store-endpoint -listen 127.0.0.1:0 -access-key K -secret-key S
//
// prints "ready <host:port>" once it listens.
package main

import (
	"bytes"
	"crypto/md5"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"encoding/xml"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
	_ "unsafe" // for the signer's functions linked by name

	"github.com/minio/madmin-go"
	"github.com/minio/minio-go/v7/pkg/signer"
)

var accessKey, secretKey string

const adminPrefix = "/minio/admin/v3/"

// Switchable answers.
type Flags struct {
	// Attach: "current" (200, sealed answer), "created" (201, empty; 409
	// when attached), "applied" (400 already applied), "absent" (426).
	Attach string `json:"attach"`
	// Cipher id of sealed answers: 0, 1 or 2.
	ReplyCipher      int      `json:"replyCipher"`
	FailRemoveUser   bool     `json:"failRemoveUser"`
	FailRemovePolicy bool     `json:"failRemovePolicy"`
	PageSize         int      `json:"pageSize"`
	DeleteErrors     []string `json:"deleteErrors"` // keys DeleteObjects refuses
}

// One received request, as the tests assert on it.
type Record struct {
	Method        string   `json:"method"`
	Path          string   `json:"path"`  // as sent, still encoded
	Query         string   `json:"query"` // as sent
	SignedHeaders []string `json:"signedHeaders"`
	Region        string   `json:"region"`
	ContentType   string   `json:"contentType"`
	Plaintext     string   `json:"plaintext"` // the opened admin body, or the body
	BodyCipher    int      `json:"bodyCipher"` // id byte of a sealed admin body, -1 if none
	Status        int      `json:"status"`
}

type IAM struct {
	Users    map[string]madmin.AddOrUpdateUserReq `json:"users"`
	Policies map[string]string                    `json:"policies"`
	Mappings map[string][]string                  `json:"mappings"`
}

type server struct {
	mu      sync.Mutex
	flags   Flags
	iam     IAM
	buckets map[string]map[string]bool
	tokens  map[string]string // continuation token -> first key of the next page
	log     []Record
	nextTok int
}

func (s *server) reset() {
	s.flags = Flags{Attach: "current", PageSize: 100}
	s.iam = IAM{Users: map[string]madmin.AddOrUpdateUserReq{}, Policies: map[string]string{}, Mappings: map[string][]string{}}
	s.buckets = map[string]map[string]bool{}
	s.tokens = map[string]string{}
	s.log = nil
}

// ---- Signatures ----

// The library's own canonicalisation and string to sign, which it only
// offers with the current time; linked by name to use the request's time.
//
//go:linkname getCanonicalRequest github.com/minio/minio-go/v7/pkg/signer.getCanonicalRequest
func getCanonicalRequest(req http.Request, ignoredHeaders map[string]bool, hashedPayload string) string

//go:linkname getStringToSignV4 github.com/minio/minio-go/v7/pkg/signer.getStringToSignV4
func getStringToSignV4(t time.Time, location, canonicalRequest, serviceType string) string

//go:linkname v4IgnoredHeaders github.com/minio/minio-go/v7/pkg/signer.v4IgnoredHeaders
var v4IgnoredHeaders map[string]bool

// Headers a client sends without signing them.
var unsignedAllowed = map[string]bool{
	"Authorization": true, "User-Agent": true, "Accept-Encoding": true, "Content-Length": true,
	"Connection": true, "Expect": true,
}

type authError struct{ code, message string }

// Checks the request's signature as the server would, and returns its
// signed headers and scope region.
func checkSignature(r *http.Request, body []byte) ([]string, string, *authError) {
	auth := r.Header.Get("Authorization")
	const algo = "AWS4-HMAC-SHA256 "
	if !strings.HasPrefix(auth, algo) {
		return nil, "", &authError{"InvalidRequest", "unsupported authorization: " + auth}
	}
	parts := strings.Split(strings.TrimPrefix(auth, algo), ", ")
	if len(parts) != 3 || !strings.HasPrefix(parts[0], "Credential=") || !strings.HasPrefix(parts[1], "SignedHeaders=") ||
		!strings.HasPrefix(parts[2], "Signature=") {
		return nil, "", &authError{"AuthorizationHeaderMalformed", "malformed authorization: " + auth}
	}
	cred := strings.Split(strings.TrimPrefix(parts[0], "Credential="), "/")
	if len(cred) != 5 || cred[3] != "s3" || cred[4] != "aws4_request" {
		return nil, "", &authError{"AuthorizationHeaderMalformed", "malformed credential: " + parts[0]}
	}
	if cred[0] != accessKey {
		return nil, "", &authError{"InvalidAccessKeyId", "unknown access key " + cred[0]}
	}
	region := cred[2]
	signed := strings.Split(strings.TrimPrefix(parts[1], "SignedHeaders="), ";")
	signedSet := map[string]bool{}
	for _, h := range signed {
		signedSet[h] = true
	}
	if !signedSet["host"] {
		return nil, "", &authError{"AccessDenied", "host not signed"}
	}
	for name := range r.Header {
		if !unsignedAllowed[name] && !signedSet[strings.ToLower(name)] {
			return nil, "", &authError{"AccessDenied", "header not signed: " + name}
		}
	}
	t, err := time.Parse("20060102T150405Z", r.Header.Get("X-Amz-Date"))
	if err != nil || t.Format("20060102") != cred[1] {
		return nil, "", &authError{"AccessDenied", "X-Amz-Date does not match the scope"}
	}
	if d := time.Since(t); d > 15*time.Minute || d < -15*time.Minute {
		return nil, "", &authError{"RequestTimeTooSkewed", "request time too skewed"}
	}
	payload := r.Header.Get("X-Amz-Content-Sha256")
	if payload == "" {
		return nil, "", &authError{"AccessDenied", "missing X-Amz-Content-Sha256"}
	}
	if sum := sha256.Sum256(body); payload != "UNSIGNED-PAYLOAD" && payload != hex.EncodeToString(sum[:]) {
		return nil, "", &authError{"XAmzContentSHA256Mismatch", "payload hash mismatch"}
	}
	if md := r.Header.Get("Content-Md5"); md != "" {
		sum := md5.Sum(body)
		if md != base64.StdEncoding.EncodeToString(sum[:]) {
			return nil, "", &authError{"BadDigest", "Content-MD5 mismatch"}
		}
	}

	// The request as the client signed it: its signed headers only.
	req := http.Request{Method: r.Method, URL: &url.URL{Path: r.URL.Path, RawQuery: r.URL.RawQuery}, Host: r.Host,
		Header: http.Header{}}
	for _, h := range signed {
		if h == "host" {
			continue
		}
		if v, ok := r.Header[http.CanonicalHeaderKey(h)]; ok {
			req.Header[http.CanonicalHeaderKey(h)] = v
		} else {
			return nil, "", &authError{"AccessDenied", "signed header missing: " + h}
		}
	}
	canonical := getCanonicalRequest(req, v4IgnoredHeaders, payload)
	sts := getStringToSignV4(t, region, canonical, signer.ServiceTypeS3)
	want := signer.PostPresignSignatureV4(sts, t, secretKey, region)
	if got := strings.TrimPrefix(parts[2], "Signature="); got != want {
		return nil, "", &authError{"SignatureDoesNotMatch", "signature mismatch"}
	}
	// Stricter than a server, which re-encodes what it got: the client
	// sends the very text it signed, so no value can decode differently.
	lines := strings.SplitN(canonical, "\n", 4)
	if lines[1] != r.URL.EscapedPath() || r.URL.RawPath != "" && lines[1] != r.URL.RawPath {
		return nil, "", &authError{"NonCanonicalRequest", "path sent is not the signed one: " + r.URL.EscapedPath()}
	}
	if lines[2] != r.URL.RawQuery {
		return nil, "", &authError{"NonCanonicalRequest", "query sent is not the signed one: " + r.URL.RawQuery}
	}
	return signed, region, nil
}

// ---- Sealed admin bodies ----

// EncryptData picks its cipher by build and CPU; the other ids are made
// with the same stream library and key parameters, and every variant is
// checked to open with DecryptData before it leaves.
func seal(id int, password string, data []byte) ([]byte, error) {
	out, err := madmin.EncryptData(password, data)
	if err != nil || int(out[32]) == id {
		return out, err
	}
	if out, err = sealVariant(byte(id), password, data); err != nil {
		return nil, err
	}
	back, err := madmin.DecryptData(password, bytes.NewReader(out))
	if err != nil || !bytes.Equal(back, data) {
		return nil, fmt.Errorf("sealed data does not open: %v", err)
	}
	return out, nil
}

func writeJSON(w http.ResponseWriter, status int, v interface{}) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

type adminErr struct {
	status        int
	code, message string
}

func (e *adminErr) write(w http.ResponseWriter, resource string) {
	writeJSON(w, e.status, map[string]string{"Code": e.code, "Message": e.message, "Resource": resource,
		"RequestId": "1", "HostId": "1"})
}

// Opens an encrypted body and decodes it strictly.
func openInto(body []byte, v interface{}) (string, error) {
	plain, err := madmin.DecryptData(secretKey, bytes.NewReader(body))
	if err != nil {
		return "", err
	}
	dec := json.NewDecoder(bytes.NewReader(plain))
	dec.DisallowUnknownFields()
	if err := dec.Decode(v); err != nil {
		return string(plain), err
	}
	if dec.More() {
		return string(plain), errors.New("data after the JSON value")
	}
	return string(plain), nil
}

func keys(q url.Values) string {
	var ks []string
	for k := range q {
		ks = append(ks, k)
	}
	sort.Strings(ks)
	return strings.Join(ks, ",")
}

func contains(list []string, s string) bool {
	for _, v := range list {
		if v == s {
			return true
		}
	}
	return false
}

// Serves one admin call; returns the status and the plaintext it read.
func (s *server) admin(w http.ResponseWriter, r *http.Request, body []byte) (int, string) {
	op := strings.TrimPrefix(r.URL.Path, adminPrefix)
	q := r.URL.Query()
	fail := func(status int, code, message string) (int, string) {
		(&adminErr{status, code, message}).write(w, r.URL.Path)
		return status, string(body)
	}
	ok := func() (int, string) { w.WriteHeader(200); return 200, string(body) }
	is := func(method, name, params string) bool { return r.Method == method && op == name && keys(q) == params }
	switch {
	case is("PUT", "add-user", "accessKey"):
		var req madmin.AddOrUpdateUserReq
		plain, err := openInto(body, &req)
		if err != nil {
			status, _ := fail(400, "XMinioAdminConfigBadJSON", "JSON configuration provided is of incorrect format ("+err.Error()+")")
			return status, plain
		}
		ak := q.Get("accessKey")
		switch {
		case ak == accessKey:
			status, _ := fail(403, "XMinioInvalidIAMCredentials", "The security token included in the request is invalid")
			return status, plain
		case len(ak) < 3 || strings.ContainsAny(ak, "=,") || strings.TrimSpace(ak) != ak:
			status, _ := fail(400, "XMinioAdminInvalidAccessKey", "The access key is invalid.")
			return status, plain
		case len(req.SecretKey) < 8:
			status, _ := fail(400, "XMinioAdminInvalidSecretKey", "The secret key is invalid.")
			return status, plain
		case req.Status != madmin.AccountEnabled && req.Status != madmin.AccountDisabled:
			status, _ := fail(400, "XMinioAdminInvalidArgument", "Invalid arguments specified.")
			return status, plain
		}
		s.iam.Users[ak] = req
		w.WriteHeader(200)
		return 200, plain
	case is("DELETE", "remove-user", "accessKey"):
		ak := q.Get("accessKey")
		if s.flags.FailRemoveUser {
			return fail(403, "XMinioIAMActionNotAllowed", "Specified action is not allowed")
		}
		if _, found := s.iam.Users[ak]; !found {
			return fail(404, "XMinioAdminNoSuchUser", "The specified user does not exist. (Specified user does not exist)")
		}
		delete(s.iam.Users, ak)
		delete(s.iam.Mappings, ak)
		return ok()
	case is("GET", "user-info", "accessKey"):
		ak := q.Get("accessKey")
		u, found := s.iam.Users[ak]
		if !found {
			return fail(404, "XMinioAdminNoSuchUser", "The specified user does not exist. (Specified user does not exist)")
		}
		writeJSON(w, 200, madmin.UserInfo{PolicyName: strings.Join(s.iam.Mappings[ak], ","), Status: u.Status})
		return 200, ""
	case is("PUT", "add-canned-policy", "name"):
		if len(body) == 0 {
			return fail(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
		}
		var doc struct {
			Version   string
			Statement []struct {
				Effect   string
				Action   []string
				Resource []string
			}
		}
		dec := json.NewDecoder(bytes.NewReader(body))
		dec.DisallowUnknownFields()
		if err := dec.Decode(&doc); err != nil {
			return fail(400, "XMinioMalformedIAMPolicy", "policy does not parse: "+err.Error())
		}
		if doc.Version != "2012-10-17" || len(doc.Statement) == 0 {
			return fail(400, "XMinioMalformedIAMPolicy", "unexpected policy document")
		}
		s.iam.Policies[q.Get("name")] = string(body)
		return ok()
	case is("GET", "info-canned-policy", "name"):
		p, found := s.iam.Policies[q.Get("name")]
		if !found {
			return fail(404, "XMinioAdminNoSuchPolicy", "The canned policy does not exist.")
		}
		w.Header().Set("Content-Type", "application/json")
		_, _ = w.Write([]byte(p))
		return 200, ""
	case is("DELETE", "remove-canned-policy", "name"):
		name := q.Get("name")
		if s.flags.FailRemovePolicy {
			return fail(500, "InternalError", "We encountered an internal error, please try again.")
		}
		for _, ps := range s.iam.Mappings {
			if contains(ps, name) {
				return fail(400, "XMinioIAMPolicyInUse", "The policy cannot be removed, as it is in use")
			}
		}
		delete(s.iam.Policies, name)
		return ok()
	case r.Method == "POST" && op == "idp/builtin/policy/attach" && r.URL.RawQuery == "":
		return s.attach(w, r, body)
	case is("PUT", "set-user-or-group-policy", "isGroup,policyName,userOrGroup"):
		user := q.Get("userOrGroup")
		if q.Get("isGroup") != "false" {
			return fail(400, "XMinioAdminInvalidArgument", "groups are not expected")
		}
		if _, found := s.iam.Users[user]; !found {
			return fail(404, "XMinioAdminNoSuchUser", "The specified user does not exist.")
		}
		var names []string
		for _, p := range strings.Split(q.Get("policyName"), ",") {
			if p == "" {
				continue
			}
			if _, found := s.iam.Policies[p]; !found {
				return fail(404, "XMinioAdminNoSuchPolicy", "The canned policy does not exist.")
			}
			names = append(names, p)
		}
		s.iam.Mappings[user] = names
		return ok()
	}
	return fail(426, "XMinioAdminVersionMismatch", fmt.Sprintf("unexpected admin call %s %s", r.Method, r.URL.RequestURI()))
}

func (s *server) attach(w http.ResponseWriter, r *http.Request, body []byte) (int, string) {
	var req madmin.PolicyAssociationReq
	plain := ""
	fail := func(status int, code, message string) (int, string) {
		(&adminErr{status, code, message}).write(w, r.URL.Path)
		return status, plain
	}
	if s.flags.Attach == "absent" {
		return fail(426, "XMinioAdminVersionMismatch", "This admin API is not supported by this server")
	}
	if s.flags.Attach != "created" && r.Header.Get("Content-Type") != "application/octet-stream" {
		return fail(400, "XMinioAdminInvalidArgument", "Content-Type must be application/octet-stream")
	}
	plain, err := openInto(body, &req)
	if err != nil {
		return fail(400, "XMinioAdminConfigBadJSON", "JSON configuration provided is of incorrect format ("+err.Error()+")")
	}
	if err := req.IsValid(); err != nil || req.User == "" {
		return fail(400, "XMinioAdminInvalidArgument", fmt.Sprintf("invalid request: %v", err))
	}
	if _, found := s.iam.Users[req.User]; !found {
		return fail(404, "XMinioAdminNoSuchUser", "The specified user does not exist.")
	}
	for _, p := range req.Policies {
		if _, found := s.iam.Policies[p]; !found {
			return fail(404, "XMinioAdminNoSuchPolicy", "The canned policy does not exist.")
		}
	}
	have := s.iam.Mappings[req.User]
	var added []string
	for _, p := range req.Policies {
		if !contains(have, p) && !contains(added, p) {
			added = append(added, p)
		}
	}
	// "applied" plays a server where the mapping was already made.
	if s.flags.Attach == "applied" {
		s.iam.Mappings[req.User] = append(have, added...)
		added = nil
	}
	if len(added) == 0 {
		if s.flags.Attach == "created" {
			return fail(409, "XMinioPolicyAlreadyAttached", "The specified policy is already attached.")
		}
		return fail(400, "XMinioAdminPolicyChangeAlreadyApplied",
			"The specified policy change is already in effect. (Specified policy update has no net effect)")
	}
	s.iam.Mappings[req.User] = append(have, added...)
	if s.flags.Attach == "created" {
		w.WriteHeader(201)
		return 201, plain
	}
	reply, _ := json.Marshal(madmin.PolicyAssociationResp{PoliciesAttached: added, UpdatedAt: time.Now().UTC()})
	sealed, err := seal(s.flags.ReplyCipher, secretKey, reply)
	if err != nil {
		return fail(500, "InternalError", err.Error())
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(200)
	_, _ = w.Write(sealed)
	return 200, plain
}

// ---- S3 ----

func s3Fail(w http.ResponseWriter, status int, code, message string) int {
	w.Header().Set("Content-Type", "application/xml")
	w.WriteHeader(status)
	var b bytes.Buffer
	b.WriteString(xml.Header)
	_ = xml.NewEncoder(&b).Encode(struct {
		XMLName xml.Name `xml:"Error"`
		Code    string
		Message string
	}{Code: code, Message: message})
	_, _ = w.Write(b.Bytes())
	return status
}

// Keys in listings with encoding-type=url, as the server encodes them.
func encodeKey(key string) string {
	var b strings.Builder
	for i := 0; i < len(key); i++ {
		c := key[i]
		switch {
		case 'A' <= c && c <= 'Z' || 'a' <= c && c <= 'z' || '0' <= c && c <= '9' || strings.IndexByte("-_./*", c) >= 0:
			b.WriteByte(c)
		case c == ' ':
			b.WriteByte('+')
		default:
			fmt.Fprintf(&b, "%%%02X", c)
		}
	}
	return b.String()
}

type listContents struct {
	Key          string
	LastModified string
	ETag         string
	Size         int64
	Owner        struct{ ID, DisplayName string }
	StorageClass string
}

type listResult struct {
	XMLName               xml.Name `xml:"http://s3.amazonaws.com/doc/2006-03-01/ ListBucketResult"`
	Name                  string
	Prefix                string
	ContinuationToken     string `xml:",omitempty"`
	NextContinuationToken string `xml:",omitempty"`
	KeyCount              int
	MaxKeys               int
	IsTruncated           bool
	Contents              []listContents
	EncodingType          string `xml:",omitempty"`
}

func writeXML(w http.ResponseWriter, v interface{}) {
	var b bytes.Buffer
	b.WriteString(xml.Header)
	_ = xml.NewEncoder(&b).Encode(v)
	w.Header().Set("Content-Type", "application/xml")
	w.WriteHeader(200)
	_, _ = w.Write(b.Bytes())
}

func (s *server) sortedKeys(bucket, prefix, from string) []string {
	var ks []string
	for k := range s.buckets[bucket] {
		if strings.HasPrefix(k, prefix) && k >= from {
			ks = append(ks, k)
		}
	}
	sort.Strings(ks)
	return ks
}

func (s *server) list(w http.ResponseWriter, bucket string, q url.Values) int {
	if q.Get("list-type") != "2" {
		return s3Fail(w, 400, "NotImplemented", "only ListObjectsV2 is served")
	}
	if q.Get("delimiter") != "" || q.Get("encoding-type") != "url" {
		return s3Fail(w, 400, "InvalidArgument", "expected a recursive listing with encoding-type=url")
	}
	from := ""
	if tok, given := q["continuation-token"]; given {
		start, known := s.tokens[tok[0]]
		if !known {
			return s3Fail(w, 400, "InvalidArgument", "The continuation token provided is incorrect")
		}
		from = start
	}
	all := s.sortedKeys(bucket, q.Get("prefix"), from)
	res := listResult{Name: bucket, Prefix: encodeKey(q.Get("prefix")), MaxKeys: 1000, EncodingType: "url",
		ContinuationToken: q.Get("continuation-token")}
	page := all
	if len(all) > s.flags.PageSize {
		page = all[:s.flags.PageSize]
		// Standard base64 that always holds '+', '/' and '='.
		s.nextTok++
		tok := base64.StdEncoding.EncodeToString([]byte(fmt.Sprintf("\xfb\xff%05d", s.nextTok)))
		s.tokens[tok] = all[s.flags.PageSize]
		res.IsTruncated, res.NextContinuationToken = true, tok
	}
	for _, k := range page {
		c := listContents{Key: encodeKey(k), LastModified: "2026-01-01T00:00:00.000Z",
			ETag: `"9dd4e461268c8034f5c8564e155c67a6"`, Size: 1, StorageClass: "STANDARD"}
		c.Owner.ID, c.Owner.DisplayName = "02d6176db174dc93cb1b899f7c6078f08654445fe8cf1b6ce98d8855f66bdbf4", "minio"
		res.Contents = append(res.Contents, c)
	}
	res.KeyCount = len(page)
	writeXML(w, res)
	return 200
}

type deleteRequest struct {
	XMLName xml.Name `xml:"Delete"`
	Quiet   bool
	Objects []struct {
		Key       string
		VersionID string `xml:"VersionId"`
	} `xml:"Object"`
}

type deleteResult struct {
	XMLName xml.Name `xml:"http://s3.amazonaws.com/doc/2006-03-01/ DeleteResult"`
	Deleted []struct{ Key string }
	Errors  []struct{ Code, Message, Key, VersionId string } `xml:"Error"`
}

func (s *server) deleteObjects(w http.ResponseWriter, r *http.Request, bucket string, body []byte) int {
	if r.Header.Get("Content-Md5") == "" {
		return s3Fail(w, 400, "MissingContentMD5",
			"Missing or invalid required header for this request: Content-Md5 or Amz-Content-Checksum")
	}
	var req deleteRequest
	if err := xml.Unmarshal(body, &req); err != nil || len(req.Objects) < 1 || len(req.Objects) > 1000 {
		return s3Fail(w, 400, "MalformedXML", "The XML you provided was not well-formed or did not validate")
	}
	var res deleteResult
	for _, o := range req.Objects {
		if contains(s.flags.DeleteErrors, o.Key) {
			res.Errors = append(res.Errors, struct{ Code, Message, Key, VersionId string }{
				"AccessDenied", "Access Denied.", o.Key, ""})
			continue
		}
		delete(s.buckets[bucket], o.Key)
		if !req.Quiet {
			res.Deleted = append(res.Deleted, struct{ Key string }{o.Key})
		}
	}
	writeXML(w, res)
	return 200
}

func (s *server) s3(w http.ResponseWriter, r *http.Request, body []byte) int {
	path := strings.TrimPrefix(r.URL.Path, "/")
	bucket, key, hasKey := strings.Cut(path, "/")
	objects, exists := s.buckets[bucket]
	q := r.URL.Query()
	if bucket == "" {
		return s3Fail(w, 400, "NotImplemented", "no service-level calls are served")
	}
	if hasKey && key != "" {
		if r.Method != "DELETE" || r.URL.RawQuery != "" {
			return s3Fail(w, 400, "NotImplemented", "only object deletion is served")
		}
		if !exists {
			return s3Fail(w, 404, "NoSuchBucket", "The specified bucket does not exist")
		}
		delete(objects, key)
		w.WriteHeader(204)
		return 204
	}
	if !hasKey {
		// Clients send the bucket path with its trailing slash.
		return s3Fail(w, 400, "InvalidRequest", "bucket path without its trailing slash")
	}
	switch {
	case r.Method == "HEAD" && r.URL.RawQuery == "":
		if !exists {
			w.Header().Set("X-Minio-Error-Code", "NoSuchBucket")
			w.Header().Set("X-Minio-Error-Desc", `"The specified bucket does not exist"`)
			w.WriteHeader(404)
			return 404
		}
		w.WriteHeader(200)
		return 200
	case r.Method == "PUT" && r.URL.RawQuery == "":
		if len(body) != 0 {
			return s3Fail(w, 400, "InvalidArgument", "no bucket configuration is expected")
		}
		if exists {
			return s3Fail(w, 409, "BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded and you already own it.")
		}
		s.buckets[bucket] = map[string]bool{}
		w.Header().Set("Location", "/"+bucket)
		w.WriteHeader(200)
		return 200
	case r.Method == "DELETE" && r.URL.RawQuery == "":
		if !exists {
			return s3Fail(w, 404, "NoSuchBucket", "The specified bucket does not exist")
		}
		if len(objects) != 0 {
			return s3Fail(w, 409, "BucketNotEmpty", "The bucket you tried to delete is not empty")
		}
		delete(s.buckets, bucket)
		w.WriteHeader(204)
		return 204
	case r.Method == "GET" && q.Has("list-type"):
		if !exists {
			return s3Fail(w, 404, "NoSuchBucket", "The specified bucket does not exist")
		}
		return s.list(w, bucket, q)
	case r.Method == "POST" && keys(q) == "delete" && q.Get("delete") == "":
		if !exists {
			return s3Fail(w, 404, "NoSuchBucket", "The specified bucket does not exist")
		}
		return s.deleteObjects(w, r, bucket, body)
	}
	return s3Fail(w, 400, "NotImplemented", fmt.Sprintf("unexpected call %s %s", r.Method, r.URL.RequestURI()))
}

// ---- Front ----

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	body, err := io.ReadAll(r.Body)
	if err != nil {
		http.Error(w, err.Error(), 400)
		return
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if strings.HasPrefix(r.URL.Path, "/__test/") {
		s.control(w, r, body)
		return
	}
	rec := Record{Method: r.Method, Path: r.URL.EscapedPath(), Query: r.URL.RawQuery,
		ContentType: r.Header.Get("Content-Type"), Plaintext: string(body), BodyCipher: -1}
	if strings.HasPrefix(r.URL.Path, adminPrefix) && madmin.IsEncrypted(body) {
		rec.BodyCipher = int(body[32])
	}
	signed, region, bad := checkSignature(r, body)
	rec.SignedHeaders, rec.Region = signed, region
	switch {
	case bad != nil:
		status := 403
		if bad.code == "InvalidRequest" || bad.code == "XAmzContentSHA256Mismatch" || bad.code == "BadDigest" ||
			bad.code == "AuthorizationHeaderMalformed" || bad.code == "NonCanonicalRequest" {
			status = 400
		}
		rec.Status = s3Fail(w, status, bad.code, bad.message)
	case strings.HasPrefix(r.URL.Path, adminPrefix):
		rec.Status, rec.Plaintext = s.admin(w, r, body)
	default:
		rec.Status = s.s3(w, r, body)
	}
	s.log = append(s.log, rec)
}

type seedRequest struct {
	Bucket string   `json:"bucket"`
	Keys   []string `json:"keys"`
}

func (s *server) control(w http.ResponseWriter, r *http.Request, body []byte) {
	q := r.URL.Query()
	switch strings.TrimPrefix(r.URL.Path, "/__test/") {
	case "reset":
		s.reset()
	case "flags":
		dec := json.NewDecoder(bytes.NewReader(body))
		dec.DisallowUnknownFields()
		if err := dec.Decode(&s.flags); err != nil {
			http.Error(w, err.Error(), 400)
			return
		}
	case "seed":
		// ?bucket=B&count=N&prefix=P, or a JSON body {"bucket":B,"keys":[...]}.
		var req seedRequest
		if len(body) != 0 {
			if err := json.Unmarshal(body, &req); err != nil {
				http.Error(w, err.Error(), 400)
				return
			}
		} else {
			req.Bucket = q.Get("bucket")
			n, _ := strconv.Atoi(q.Get("count"))
			for i := 0; i < n; i++ {
				req.Keys = append(req.Keys, fmt.Sprintf("%s%05d", q.Get("prefix"), i))
			}
		}
		objects, ok := s.buckets[req.Bucket]
		if !ok {
			http.Error(w, "no bucket "+req.Bucket, 404)
			return
		}
		for _, k := range req.Keys {
			objects[k] = true
		}
	case "reset-log":
		s.log = nil
	case "state":
	case "objects":
		writeJSON(w, 200, s.sortedKeys(q.Get("bucket"), "", ""))
		return
	case "log":
		writeJSON(w, 200, s.log)
		return
	case "encrypt":
		id, _ := strconv.Atoi(q.Get("cipher"))
		out, err := seal(id, q.Get("password"), body)
		if err != nil {
			http.Error(w, err.Error(), 500)
			return
		}
		_, _ = w.Write(out)
		return
	case "decrypt":
		out, err := madmin.DecryptData(q.Get("password"), bytes.NewReader(body))
		if err != nil {
			http.Error(w, err.Error(), 422)
			return
		}
		_, _ = w.Write(out)
		return
	default:
		http.NotFound(w, r)
		return
	}
	writeJSON(w, 200, s.iam)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	flag.StringVar(&accessKey, "access-key", "", "root access key")
	flag.StringVar(&secretKey, "secret-key", "", "root secret key")
	flag.Parse()
	if accessKey == "" || secretKey == "" {
		fmt.Fprintln(os.Stderr, "store-endpoint: -access-key and -secret-key are required")
		os.Exit(2)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, "store-endpoint:", err)
		os.Exit(1)
	}
	// Ends with the test process that started it, however that ends.
	parent := os.Getppid()
	go func() {
		for range time.Tick(time.Second) {
			if os.Getppid() != parent {
				os.Exit(0)
			}
		}
	}()
	s := &server{}
	s.reset()
	fmt.Printf("ready %s\n", ln.Addr())
	_ = os.Stdout.Sync()
	fmt.Fprintln(os.Stderr, http.Serve(ln, s))
	os.Exit(1)
}
