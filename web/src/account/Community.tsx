// The community parts of the account section: the community group's card with its QR code (the last card
// when offline), the makers' messages, feedback (also without an account) and account deletion.
import { useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, Dialog, List, ListRow, ListRowButton, ProblemLine, TextArea, TextField } from '../ui';
import type { Status } from './api';
import * as community from './api';
import { accountProblem } from './messages';
import { CodeButton } from './parts';
import { useChallenge } from './useAccount';

const CONFIRMATION = '注销账号';

function useProblem() {
  const [problem, setProblem] = useState<string | null>(null);
  return { problem, setProblem, fail: (error: unknown) => setProblem(accountProblem(errorCode(error))) };
}

function Problem({ text }: { text: string | null }) {
  return <ProblemLine problem={text ? { text } : null} />;
}

export function ContactCardButton() {
  const [open, setOpen] = useState(false);
  const [card, setCard] = useState<community.ContactCard | null>(null);
  const [image, setImage] = useState<string | null>(null);
  const { problem, setProblem, fail } = useProblem();
  const show = () => {
    setOpen(true);
    setProblem(null);
    setImage(null);
    community.getContactSettings().then((next) => {
      setCard(next);
      if (next.imageUrl !== '') community.getContactImage().then(setImage, fail);
    }, fail);
  };
  return (
    <>
      <Button tone="quiet" onClick={show}>
        加入用户群
      </Button>
      <Dialog open={open} title="加入用户群" onCancel={() => setOpen(false)} actions={<Button onClick={() => setOpen(false)}>关闭</Button>}>
        <div class="community-card" aria-label="用户群名片">
          {card ? (
            <>
              <p class="community-card-name">{card.groupName}</p>
              {card.groupNumber && <p class="community-card-number">群号：{card.groupNumber}</p>}
              {image && <img class="community-card-qr" src={image} alt="用户群二维码" />}
              {card.cached && <p class="account-note">暂时无法连接服务，显示的是上次保存的名片。</p>}
            </>
          ) : (
            !problem && <p class="account-note">正在读取……</p>
          )}
          <Problem text={problem} />
        </div>
      </Dialog>
    </>
  );
}

export function Messages() {
  const [page, setPage] = useState<community.MessagePage | null>(null);
  const [openId, setOpenId] = useState<number | null>(null);
  const { problem, setProblem, fail } = useProblem();
  const load = (before: number) =>
    community.getMessages(before).then((next) => {
      setProblem(null);
      setPage((current) => (before === 0 || !current ? next : { items: [...current.items, ...next.items], next: next.next }));
    }, fail);
  const openMessage = (message: community.Message) => {
    setOpenId(openId === message.id ? null : message.id);
    if (message.readAt) return;
    community.readMessage(message.id, message.revision).then(() => {
      setPage((current) =>
        current ? { ...current, items: current.items.map((m) => (m.id === message.id ? { ...m, readAt: m.readAt ?? 'now' } : m)) } : current,
      );
    }, fail);
  };
  return (
    <div class="community-messages" role="region" aria-label="消息">
      <div class="community-row">
        <h3>消息</h3>
        <Button tone="quiet" onClick={() => void load(0)}>
          {page ? '刷新消息' : '查看消息'}
        </Button>
      </div>
      {page && page.items.length === 0 && <p class="account-note">还没有消息。提交反馈后，回复会显示在这里。</p>}
      {page && page.items.length > 0 && (
        <List>
          {page.items.map((message) => (
            <ListRow key={message.id} class="community-message" current={openId === message.id}>
              <ListRowButton
                title={`${message.readAt ? '' : '【未读】'}${message.body}`}
                detail={openId === message.id ? (message.reply ?? '还没有回复。') : undefined}
                onClick={() => openMessage(message)}
              />
            </ListRow>
          ))}
        </List>
      )}
      {page?.next && (
        <Button tone="quiet" onClick={() => void load(page.next!)}>
          加载更多
        </Button>
      )}
      <Problem text={problem} />
    </div>
  );
}

export function Feedback() {
  const [body, setBody] = useState('');
  const [contact, setContact] = useState('');
  // One id for every submission of unchanged text, so that the service can tell a repeat; a new one
  // after each edit and after a success.
  const [operationId, setOperationId] = useState(community.newOperationId);
  const [note, setNote] = useState<string | null>(null);
  const { problem, setProblem, fail } = useProblem();
  const edit = (set: (value: string) => void) => (value: string) => {
    set(value);
    setOperationId(community.newOperationId());
    setNote(null);
  };
  const submit = () =>
    community.submitFeedback(operationId, body, contact).then(() => {
      setBody('');
      setContact('');
      setOperationId(community.newOperationId());
      setProblem(null);
      setNote('反馈已提交，谢谢！');
    }, fail);
  return (
    <div class="community-feedback" role="region" aria-label="意见反馈">
      <h3>意见反馈</h3>
      <TextArea label="反馈内容" value={body} onInput={edit(setBody)} rows={4} placeholder="遇到的问题或建议（至少 2 个字）" />
      <TextField label="联系方式" value={contact} onInput={edit(setContact)} placeholder="可选：邮箱或手机号" />
      <Button disabled={body.trim().length < 2} onClick={() => void submit()}>
        提交反馈
      </Button>
      {note && (
        <p class="account-note" role="status">
          {note}
        </p>
      )}
      <Problem text={problem} />
    </div>
  );
}

// "4 分 59 秒" or "42 秒".
function duration(seconds: number) {
  return seconds >= 60 ? `${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒` : `${seconds} 秒`;
}

export function AccountDeletion({ status, onDeleted }: { status: Status; onDeleted: (status: Status) => void }) {
  const byPassword = status.user?.passwordSet !== false;
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [confirm, setConfirm] = useState('');
  const [expired, setExpired] = useState(false);
  // A code that ran out is cleared and never sent: the service would only refuse it.
  const countdown = useChallenge(() => {
    setCode('');
    setExpired(true);
  });
  const { problem, setProblem, fail } = useProblem();
  const requestCode = () =>
    community.requestDeletionCode().then((reply) => {
      countdown.start(reply);
      setExpired(false);
      setProblem(null);
    }, fail);
  const remove = () =>
    community.deleteAccount(byPassword ? password : '', byPassword ? '' : (countdown.id ?? ''), byPassword ? '' : code).then((next) => {
      setPassword('');
      setCode('');
      onDeleted(next);
    }, (error) => {
      setPassword('');
      // The service's clock ended the code before ours did: the same as running out here, and the note
      // under the field already says so.
      if (errorCode(error) === 'client_phone_code_expired') {
        countdown.end();
        setCode('');
        setExpired(true);
        setProblem(null);
        return;
      }
      fail(error);
    });
  return (
    <div class="community-deletion" role="region" aria-label="注销账号">
      <h3>注销账号</h3>
      <p class="account-note">注销后账号和云端数据会被删除，本机这个账号的导航数据和记住的登录信息也会清除，无法恢复。</p>
      {byPassword ? (
        <TextField label="验证密码" type="password" value={password} onInput={setPassword} />
      ) : (
        <>
          <CodeButton label={expired ? '重新获取注销验证码' : '获取注销验证码'} wait={countdown.wait} onClick={() => void requestCode()} />
          <TextField label="注销验证码" value={code} onInput={setCode} />
          {countdown.id ? (
            <p class="account-note" role="status">
              验证码 {duration(countdown.left)}内有效。
            </p>
          ) : (
            expired && (
              <p class="account-note" role="status">
                验证码已过期，请重新获取。
              </p>
            )
          )}
        </>
      )}
      <TextField label={`输入“${CONFIRMATION}”确认`} value={confirm} onInput={setConfirm} />
      <Button tone="primary" disabled={confirm !== CONFIRMATION || (!byPassword && !countdown.id)} onClick={() => void remove()}>
        永久注销账号
      </Button>
      <Problem text={problem} />
    </div>
  );
}
